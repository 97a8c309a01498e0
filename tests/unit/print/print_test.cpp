// Printing over fake lpstat, lpoptions and lp: shell scripts on a PATH of the test's own
// that answer from files the test writes and log every argument they were given.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "platform/command_args.hpp"
#include "print/commands.hpp"
#include "print/print_job.hpp"
#include "print/printers.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::read_text;
using kl::test::ScopedEnv;
using kl::test::TempFolder;
using kl::test::write_text;

// Each fake logs one line per run: its name, its arguments in <>, and LC_ALL. The line goes
// out in one write: two fakes running at once would otherwise interleave their pieces, and
// a waiting `lp` counting lines would never see the other's.
constexpr std::string_view log_line = R"sh(W=$(cd "${0%/*}/.." && pwd)
l="${0##*/}"; for a; do l="$l <$a>"; done
printf '%s LC_ALL=%s\n' "$l" "${LC_ALL-unset}" >> "$W/calls"
)sh";

// Runs after log_line, which set W to the test's folder. A file the test did not write means no
// output, and the closing `exit 0` is needed because a failed `[ -f ... ]` would otherwise become
// the script's exit status. The full path to cat is needed because PATH holds only the fakes.
constexpr std::string_view fake_lpstat = R"sh(case "$1" in
  -e) [ -f "$W/printers" ] && /bin/cat "$W/printers" ;;
  -d) [ -f "$W/default" ] && /bin/cat "$W/default" ;;
esac
exit 0
)sh";

// The printer's name is the second argument, as in `lpoptions -p Office -l`, so each printer's
// answer comes from its own file, here options.Office.
constexpr std::string_view fake_lpoptions = R"sh([ -f "$W/options.$2" ] && /bin/cat "$W/options.$2"
exit 0
)sh";

// Shows what it was handed: the PDF's bytes, its folder's mode; then, when asked, waits
// until `wait_for` lp runs have been logged, so that jobs overlap.
constexpr std::string_view fake_lp = R"sh(for plot; do :; done
/bin/cat "$plot" >> "$W/printed"
/usr/bin/stat -c '%a %n' "${plot%/*}" >> "$W/folders"
if [ -f "$W/wait_for" ]; then
  n=0
  while [ "$(/bin/grep -c '^lp ' "$W/calls")" -lt "$(/bin/cat "$W/wait_for")" ] && [ $n -lt 600 ]; do
    /bin/sleep 0.1; n=$((n+1))
  done
fi
[ -f "$W/lp-out" ] && /bin/cat "$W/lp-out"
[ -f "$W/lp-err" ] && /bin/cat "$W/lp-err" >&2
exit $([ -f "$W/lp-exit" ] && /bin/cat "$W/lp-exit" || echo 0)
)sh";

// A print service made of files. A test writes what the tools should say with set(), sends a
// command with list() or print(), and reads what the tools were given from `calls`, `printed` and
// `folders`. The member order matters: the folder comes before the environment that points into
// it, and the runtime and clock before the commands that use them.
struct FakeCups : ::testing::Test {
  TempFolder w;
  // With only the fakes' folder on PATH, deleting a fake makes that tool truly missing, and an
  // installed CUPS is never reached.
  ScopedEnv path{"PATH", (w / "bin").string()};
  // Job folders are made below `run`, which the fixture itself does not create.
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (w / "run").string()};
  ScopedEnv locale{"LC_ALL", "de_DE.UTF-8"};  // the person's
  kl::Runtime runtime{2, 4};
  // The clock stands still, so folder names can be foretold and two jobs can be made to want the
  // same one. Its eight bytes all differ, which makes their order in the name visible.
  std::uint64_t now = 0x0102030405060708;
  kl::PrintCommands commands{runtime, {runtime.executor(), [this] { return now; }}};
  kl::CommandTable table{runtime};

  FakeCups() {
    fake("lpstat", fake_lpstat);
    fake("lpoptions", fake_lpoptions);
    fake("lp", fake_lp);
    table.add(kl::print_commands(commands));
  }
  // The runtime is stopped while commands and table still exist; as members declared after it they
  // are destroyed first, and its threads could otherwise still be using them.
  ~FakeCups() override { runtime.stop(); }

  // Writing a name again replaces the tool. The log line comes ahead of the body, so a run is on
  // record even when the body hangs or fails.
  void fake(const std::string& name, std::string_view body) {
    auto p = w.write("bin/" + name, "#!/bin/sh\n" + std::string(log_line) + std::string(body));
    fs::permissions(p, fs::perms::owner_all);
  }
  void set(const std::string& name, const std::string& text) { write_text(w / name, text); }
  // Gives the logged lines of one program, in order, or an empty string when nothing has run yet.
  std::string calls(std::string_view program) {
    std::string all = fs::exists(w / "calls") ? read_text(w / "calls") : "", out;
    std::size_t at = 0;
    while (at < all.size()) {
      // Stepping on relies on each logged line ending in a line feed, as log_line writes it.
      std::size_t lf = all.find('\n', at);
      std::string line = all.substr(at, lf - at);
      // The blank after the name keeps "lp" from matching the lines of lpstat and lpoptions.
      if (line.substr(0, program.size() + 1) == std::string(program) + " ") out += line + "\n";
      at = lf + 1;
    }
    return out;
  }

  // Hands the call on without waiting for its answer.
  kl::RecordedReply send(const std::string& name, kl::Payload payload, std::optional<std::string> job = {}) {
    kl::CommandCall c;
    c.name = name;
    c.window = "app-korvelin-1";
    c.payload = std::move(payload);
    // Without a job the header is absent altogether, which is a different case from an empty one.
    if (job) c.headers.set("x-kl-print", *job);
    auto [answer, reply] = kl::recorded_answer();
    c.answer = answer;
    EXPECT_TRUE(table.dispatch(std::move(c)));
    return reply;
  }
  kl::RecordedReply call(const std::string& name, kl::Payload payload, std::optional<std::string> job = {}) {
    auto reply = send(name, std::move(payload), std::move(job));
    EXPECT_TRUE(reply.wait_for(120000));
    return reply;
  }
  // The prefix tells a refusal from a result with the same words. Results are JSON, so a text
  // comes in quotes: `""` stands for a job that succeeded while lp printed nothing.
  std::string answer_of(const kl::RecordedReply& r) {
    return (r.kind() == kl::RecordedReply::Kind::error ? "error " : "") + r.text();
  }
  std::string print(const std::string& job, const std::string& body = "%PDF-1.4 plot") {
    return answer_of(call("kl_print", kl::Bytes(body.begin(), body.end()), job));
  }
  std::string list() { return answer_of(call("kl_printers_list", kl::Json::object())); }
  // Lists the job folders still present, by name. An empty list after a job shows it cleaned up,
  // or never made a folder.
  std::vector<std::string> print_folders() {
    std::vector<std::string> out;
    if (!fs::exists(w / "run")) return out;
    for (auto& e : fs::directory_iterator(w / "run"))
      if (e.path().filename().string().starts_with("korvelin-print-")) out.push_back(e.path().filename());
    return out;
  }
};

// The limit counts characters: 30 x followed by two-byte letters stays within 60 characters though
// it takes more than 60 bytes. Letters and digits of other scripts pass, while quotes, semicolons,
// tabs and an empty name do not.
TEST(PrintNames, SafePrintName) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool ok;
    const char* why;
  } cases[] = {
      {"A4", 60, true, "letters and digits"},
      {"Custom.210x297mm", 60, true, "full stop and x"},
      {"210×297 (mm) 1/2+_-", 60, true, "the multiplication sign, blank, brackets, slash, plus"},
      {"Ästhetik٣", 60, true, "letters and digits beyond ASCII"},
      {"", 60, false, "empty"},
      {"A4;rm", 60, false, "a semicolon"},
      {"A4\tB", 60, false, "a tab"},
      {"a\"b", 60, false, "a quote"},
      {"=", 60, false, "an equals sign"},
      {std::string(60, 'a'), 60, true, "exactly the limit"},
      {std::string(61, 'a'), 60, false, "one past the limit"},
      {std::string(30, 'x') + "ääääääääääääääääääääääääääääää", 60, true, "characters, not bytes, are counted"},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::safe_print_name(c.text, c.limit), c.ok) << c.why;
}

// The words are split at blanks, Unicode ones included, and lose their leading stars, so `**A5`
// becomes A5 and a lone star vanishes. Words that are not fit as names are dropped one by one
// without spoiling the rest: `A4;x` goes, A4 and Letter stay.
TEST(PrintNames, PaperWords) {
  using V = std::vector<std::string>;
  struct Case {
    std::string choices;
    V words;
    const char* why;
  } cases[] = {
      {" Letter *A4 Legal Custom.WIDTHxHEIGHT", {"Letter", "A4", "Legal", "Custom.WIDTHxHEIGHT"}, "the marked choice"},
      {" A4 A4;x " + std::string(61, 'b') + " Letter", {"A4", "Letter"}, "a semicolon, longer than 60"},
      {" * **A5\u3000\u00A0B5\t\tC5  ", {"A5", "B5", "C5"}, "a lone star; Unicode blanks"},
      {"", {}, "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::paper_words(c.choices), c.words) << c.why;
}

// The name is always 16 hex digits, zeros included. As the lowest byte leads, one tick more
// changes the front: 0x0102030405060709 gives 0907060504030201.
TEST(PrintNames, FolderNameIsTheClockLeastSignificantByteFirst) {
  EXPECT_EQ(kl::print_folder_name(0x0102030405060708), "korvelin-print-0807060504030201");
  EXPECT_EQ(kl::print_folder_name(0), "korvelin-print-0000000000000000");
  EXPECT_EQ(kl::print_folder_name(0xFFFFFFFFFFFFFFFF), "korvelin-print-ffffffffffffffff");
}

TEST(PrintNames, FolderBase) {
  struct Case {
    const char* runtime;
    const char* tmp;
    std::string base;
  } cases[] = {
      {"/run/user/7", "/var/tmp", "/run/user/7"}, {nullptr, "/var/tmp", "/var/tmp"}, {nullptr, nullptr, "/tmp"}};
  for (const auto& c : cases) {
    // These are set first so that the bare setenv and unsetenv calls below work on variables whose
    // earlier values are already held. A null in the table means unset, which differs from set to
    // an empty text.
    ScopedEnv a("XDG_RUNTIME_DIR", ""), b("TMPDIR", "");
    if (c.runtime) setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    if (!c.runtime) unsetenv("XDG_RUNTIME_DIR");
    if (c.tmp) setenv("TMPDIR", c.tmp, 1);
    if (!c.tmp) unsetenv("TMPDIR");
    EXPECT_EQ(kl::print_folder_base(), c.base);
  }
}

// Unknown keys are let through but a repeated key is refused, since it would leave open which
// value counts. 4294967296 is 2^32, one more than 32 bits hold. The range 1 to 99 is not judged
// here: copies of 0 or 100 parse, and are refused with a text of their own in JobRefusals.
TEST(PrintNames, JobHeader) {
  struct Case {
    std::string json;
    bool ok;
    const char* why;
  } cases[] = {
      {R"({"printer":"P"})", true, "only the printer"},
      {R"({"printer":"P","copies":3,"paper":"A4","landscape":true,"title":"T","other":[1]})", true, "all, and more"},
      {R"({"printer":"P","printer":"Q"})", false, "a key twice"},
      {R"({"copies":-1})", false, "negative copies"},
      {R"({"copies":1.5})", false, "fractional copies"},
      {R"({"copies":4294967296})", false, "copies past 32 bits"},
      {R"({"landscape":1})", false, "a number for landscape"},
      {R"({"title":null})", false, "null for a text"},
      {R"({"printer":"P"} x)", false, "something after the object"},
      {"{\"printer\":\"P\"}\n\t ", true, "white space after the object"},
      {R"(["P"])", false, "not an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::parse_print_job(c.json).has_value(), c.ok) << c.why;
  // A job that names only its printer means one copy, no paper chosen and portrait.
  auto job = kl::parse_print_job(R"({"printer":"P"})");
  EXPECT_EQ(job->copies, 1u);
  EXPECT_EQ(job->paper, "");
  EXPECT_FALSE(job->landscape);
}

// The whole JSON text is compared, so the order of keys and of printers counts too. Only the first
// "system default destination:" line is used, even when no name follows it. In the same way a
// PageSize line without a colon gives no papers, although a usable media line comes after it;
// where there is no PageSize line, media is read.
TEST_F(FakeCups, ListCases) {
  struct Case {
    std::string printers, default_text;
    std::vector<std::pair<std::string, std::string>> options;
    std::string answer;
    const char* why;
  } cases[] = {
      {"", "", {}, R"({"accepts":"pdf","printers":[]})", "no printers"},
      {"Office\r\n  Plotter \n\n",
       "system default destination: Plotter\n",
       {},
       R"({"accepts":"pdf","printers":[{"name":"Office","default":false,"papers":[]},)"
       R"({"name":"Plotter","default":true,"papers":[]}]})",
       "CR LF, blanks around names, empty lines, the default"},
      {"Office",
       "no system default destination\n",
       {},
       R"({"accepts":"pdf","printers":[{"name":"Office","default":false,"papers":[]}]})",
       "no default"},
      {"Office",
       "  system default destination:   \nsystem default destination: Office",
       {},
       R"({"accepts":"pdf","printers":[{"name":"Office","default":false,"papers":[]}]})",
       "the first such line only"},
      {"Office",
       "",
       {{"Office",
         "ColorModel/Color: *Gray RGB\nPageSize/Page Size: Letter *A4 Legal Custom.WIDTHxHEIGHT\nmedia/M: B5\n"}},
       R"({"accepts":"pdf","printers":[{"name":"Office","default":false,)"
       R"("papers":["Letter","A4","Legal","Custom.WIDTHxHEIGHT"]}]})",
       "the first PageSize line"},
      {"Office",
       "",
       {{"Office", "PageSize/no colon here\nmedia/Media: A4\n"}},
       R"({"accepts":"pdf","printers":[{"name":"Office","default":false,"papers":[]}]})",
       "a PageSize line without a colon"},
      {"Office",
       "",
       {{"Office", " PageSize/Indented: A4\npagesize/Lower: A4\nmedia/Media: A3 A3\n"}},
       R"({"accepts":"pdf","printers":[{"name":"Office","default":false,"papers":["A3","A3"]}]})",
       "lines are not trimmed, case counts, duplicates kept"},
  };
  for (const auto& c : cases) {
    set("printers", c.printers);
    set("default", c.default_text);
    for (const auto& [name, text] : c.options) set("options." + name, text);
    EXPECT_EQ(list(), c.answer) << c.why;
    // Removed so that the next case, which again has a printer called Office, does not inherit
    // these papers.
    for (const auto& [name, text] : c.options) fs::remove(w / ("options." + name));
  }
}

TEST_F(FakeCups, ListingRunsInTheCLocaleAndAsksEachPrinter) {
  set("printers", "Office\n-x\n");
  list();
  // The default is found by its English words, which the person's German locale could translate,
  // hence LC_ALL=C for the listing tools.
  EXPECT_EQ(calls("lpstat"), "lpstat <-e> LC_ALL=C\nlpstat <-d> LC_ALL=C\n");
  // A printer called -x is handed over as the value of -p, in the same place as any other name,
  // and the printers are asked in list order.
  EXPECT_EQ(calls("lpoptions"), "lpoptions <-p> <Office> <-l> LC_ALL=C\nlpoptions <-p> <-x> <-l> LC_ALL=C\n");
}

// Without lpoptions only the papers are lost. Without lpstat there is no list at all, and printing
// fails with it because a job's printer is looked up in that list first.
TEST_F(FakeCups, MissingTools) {
  set("printers", "Office\n");
  fs::remove(w / "bin/lpoptions");
  EXPECT_EQ(list(), R"({"accepts":"pdf","printers":[{"name":"Office","default":false,"papers":[]}]})");
  fs::remove(w / "bin/lpstat");
  std::string refused = "error no_print_service: the print service (CUPS) is not installed or not running";
  EXPECT_EQ(list(), refused);
  EXPECT_EQ(print(R"({"printer":"Office"})"), refused);
}

// What lpstat wrote counts, not how it ended: a name printed before exit 1 is listed, and a run
// with nothing on standard output gives an empty list instead of an error.
TEST_F(FakeCups, FailingLpstatListsNothing) {
  fake("lpstat", "echo Office; exit 1\n");
  EXPECT_EQ(list(), R"({"accepts":"pdf","printers":[{"name":"Office","default":false,"papers":[]}]})");
  fake("lpstat", "echo broken >&2; exit 1\n");
  EXPECT_EQ(list(), R"({"accepts":"pdf","printers":[]})");
}

TEST_F(FakeCups, LpArguments) {
  set("printers", "Office\n");
  set("lp-out", "  request id is Office-7 (1 file(s))\n\n");
  // The same path holds for each case, because the clock stands still and the folder of the job
  // before has been removed by then.
  std::string plot = "<" + (w / "run" / kl::print_folder_name(now) / "plot.pdf").string() + ">";
  // Empty paper, landscape false and one copy give the same arguments as leaving them out. Percent
  // escapes in the title are decoded, so %C3%97 reaches lp as ×. A title that is too long or has
  // unfit characters is dropped and the job still prints, whereas an unfit paper name refuses the
  // job. The `--` ends the options ahead of the file.
  struct Case {
    std::string job, args;
    const char* why;
  } cases[] = {
      {R"({"printer":"Office"})", "<-d> <Office> <-n> <1> <-o> <fit-to-page> <--> " + plot, "only the printer"},
      {R"({"printer":"Office","copies":99,"paper":"A4","landscape":true,"title":"Plan (1/2) %C3%97"})",
       "<-d> <Office> <-n> <99> <-t> <Plan (1/2) ×> <-o> <media=A4> <-o> <landscape> <-o> <fit-to-page> <--> " + plot,
       "every option"},
      {R"({"printer":"Office","copies":1,"paper":"","landscape":false,"title":")" + std::string(81, 't') + R"("})",
       "<-d> <Office> <-n> <1> <-o> <fit-to-page> <--> " + plot, "a title of 81 characters is left out"},
      {R"({"printer":"Office","title":"a;b"})", "<-d> <Office> <-n> <1> <-o> <fit-to-page> <--> " + plot,
       "an unfit title is left out"},
  };
  for (const auto& c : cases) {
    // The log is cleared so that each comparison covers one job's complete lp line.
    fs::remove(w / "calls");
    EXPECT_EQ(print(c.job), "\"request id is Office-7 (1 file(s))\"") << c.why;
    // lp keeps the person's locale.
    EXPECT_EQ(calls("lp"), "lp " + c.args + " LC_ALL=de_DE.UTF-8\n") << c.why;
  }
  // Each of the four jobs appended its 13 bytes, so the file was complete when lp opened it.
  EXPECT_EQ(read_text(w / "printed"), "%PDF-1.4 plot%PDF-1.4 plot%PDF-1.4 plot%PDF-1.4 plot");
  // Mode 700 keeps other users of the computer out of the folder while the plot lies in it.
  EXPECT_EQ(read_text(w / "folders").substr(0, 4), "700 ");
  EXPECT_EQ(print_folders(), std::vector<std::string>{});
}

TEST_F(FakeCups, JobRefusals) {
  set("printers", "Office\n");
  std::string pdf = "%PDF";
  // The header must be visible ASCII, so other characters have to come percent-encoded; bad
  // escapes, cut JSON and repeated keys all end in "missing job". `""` marks the jobs that do
  // print: the four bytes %PDF are enough of a body, three are not. The paper check is stricter
  // than safe_print_name, which accepts a blank: `A4 landscape` would reach lp as two options.
  struct Case {
    std::optional<std::string> header;
    kl::Payload body;
    std::string answer;
    const char* why;
  } cases[] = {
      {std::nullopt, kl::Bytes(pdf.begin(), pdf.end()), "error invalid: missing job", "no header"},
      {"%7B%22printer%22%3A%22Office%22%7D", kl::Bytes(pdf.begin(), pdf.end()), "\"\"", "percent-encoded"},
      {"%7B%22printer%22%3A%22Office%22", kl::Bytes(pdf.begin(), pdf.end()), "error invalid: missing job", "cut JSON"},
      {"%ZZ", kl::Bytes(pdf.begin(), pdf.end()), "error invalid: missing job", "a bad escape"},
      {"{\"printer\":\"Offi\xC3\xA9\"}", kl::Bytes(pdf.begin(), pdf.end()), "error invalid: missing job",
       "not visible ASCII"},
      {R"({"printer":"Office","printer":"Office"})", kl::Bytes(pdf.begin(), pdf.end()), "error invalid: missing job",
       "a key twice"},
      {R"({"printer":"Office"})", kl::Json::array({"x"}), "error invalid: expected bytes", "no bytes"},
      {R"({"printer":"Office"})", kl::Json(nullptr), "error invalid: nothing to print, or too big", "null is empty"},
      {R"({"printer":"Office"})", kl::Bytes{'%', 'P', 'D'}, "error invalid: this system prints a PDF", "three bytes"},
      {R"({"printer":"Office"})", kl::Json{{"b64", "JVBERg=="}}, "\"\"", "the tablet form"},
      {R"({"printer":"Office"})", kl::Bytes{'%', 'P', 'S', '!'}, "error invalid: this system prints a PDF",
       "not a PDF"},
      {R"({"printer":"Other"})", kl::Bytes(pdf.begin(), pdf.end()),
       "error no_printer: that printer is not on this computer's list", "not listed"},
      {R"({"printer":"office"})", kl::Bytes(pdf.begin(), pdf.end()),
       "error no_printer: that printer is not on this computer's list", "names compare byte for byte"},
      {R"({"printer":"Office","copies":0})", kl::Bytes(pdf.begin(), pdf.end()), "error invalid: copies must be 1 to 99",
       "copies 0"},
      {R"({"printer":"Office","copies":100})", kl::Bytes(pdf.begin(), pdf.end()),
       "error invalid: copies must be 1 to 99", "copies 100"},
      {R"({"printer":"Office","paper":"A4;x"})", kl::Bytes(pdf.begin(), pdf.end()),
       "error invalid: the paper name has characters a printer name does not", "a semicolon in the paper"},
      {R"({"printer":"Office","paper":"A4 landscape"})", kl::Bytes(pdf.begin(), pdf.end()),
       "error invalid: the paper name has characters a printer name does not", "a blank would add an option"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(call("kl_print", c.body, c.header)), c.answer) << c.why;
  }
  // No lp run saw a paper name, so the refusal came before lp was started.
  EXPECT_EQ(calls("lp").find("A4"), std::string::npos);
  EXPECT_EQ(print_folders(), std::vector<std::string>{});
}

// No `printers` file exists, so the list is empty, and an empty printer name must not pass as a
// match or as the default.
TEST_F(FakeCups, NoPrintersMeansNoPrinter) {
  EXPECT_EQ(print(R"({"printer":""})"), "error no_printer: that printer is not on this computer's list");
}

TEST_F(FakeCups, BodyLimit) {
  set("printers", "Office\n");
  // 128 << 20 is 134217728 bytes, the largest body accepted. Overwriting four bytes in place keeps
  // that size exact, and the byte added later goes one past it.
  std::string big(std::size_t(128) << 20, 'x');
  big.replace(0, 4, "%PDF");
  // This lp answers with the size of its last argument, the plot, which proves that the file holds
  // every byte and was not cut.
  fake("lp", "for plot; do :; done; /usr/bin/stat -c %s \"$plot\"\n");
  EXPECT_EQ(print(R"({"printer":"Office"})", big), "\"134217728\"");
  big += 'x';
  EXPECT_EQ(print(R"({"printer":"Office"})", big), "error invalid: nothing to print, or too big");
  EXPECT_EQ(print(R"({"printer":"Office"})", ""), "error invalid: nothing to print, or too big");
}

// On failure the message is lp's error output with the blank space around it trimmed; its standard
// output is ignored.
TEST_F(FakeCups, LpFailure) {
  set("printers", "Office\n");
  set("lp-out", "request id is nothing\n");
  set("lp-err", "\n lp: Destination \"Office\" is not accepting jobs.\n");
  set("lp-exit", "1");
  EXPECT_EQ(print(R"({"printer":"Office"})"), "error print_failed: lp: Destination \"Office\" is not accepting jobs.");
  fs::remove(w / "lp-err");
  // With no error output the reason stays empty: "request id is nothing" must not be passed off as
  // one.
  EXPECT_EQ(print(R"({"printer":"Office"})"), "error print_failed: ");
  // The list still works, so the job gets as far as starting lp, and the system's own reason is
  // reported.
  fs::remove(w / "bin/lp");
  EXPECT_EQ(print(R"({"printer":"Office"})"),
            "error print_failed: lp could not start: No such file or directory (os error 2)");
  EXPECT_EQ(print_folders(), std::vector<std::string>{});
}

// A print-service program that never ends, as against a print server that never answers,
// with a child of its own; "hung" gets the ids of both.
constexpr std::string_view hangs = R"sh(/bin/sleep 600 &
echo "$$ $!" >> "$W/hung"
wait
)sh";

// The ids the hanging programs wrote, every one of them ended (and reaped) by now.
std::vector<pid_t> hung_ids(const fs::path& file) {
  // Each hung run adds one line with two ids, the shell's and its child's, and reading by words
  // flattens them into one list. A missing file gives an empty list, which lets a test poll until
  // a tool has started.
  std::vector<pid_t> ids;
  std::istringstream in(fs::exists(file) ? read_text(file) : "");
  for (pid_t id; in >> id;) ids.push_back(id);
  return ids;
}

// Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means it does not;
// another error, such as a lack of permission, would mean it is still there. An ended process that
// nobody has reaped still exists here, so this asks for reaping too.
bool gone(pid_t id) { return ::kill(id, 0) != 0 && errno == ESRCH; }

TEST_F(FakeCups, AToolPastItsLimitIsEndedWithEverythingItStarted) {
  // Shortened so that the test need not sit out the usual limits; the 1500 ms returns in the text
  // expected for lp.
  commands.world.limits = {std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};
  set("printers", "Office\n");
  set("default", "system default destination: Office\n");
  set("options.Office", "PageSize/Page Size: *A4\n");
  const std::string no_service = "error no_print_service: the print service (CUPS) is not installed or not running";
  // An empty `listed` or `printed` skips that command for the case. The lpstat scripts hang on one
  // option only and answer normally on the other, which shows what survives: a hung -e leaves no
  // list, a hung -d still leaves the names.
  struct Case {
    const char* program;
    std::string script;
    std::string listed, printed;
  } cases[] = {
      {"lpstat", "[ \"$1\" = -e ] && { " + std::string(hangs) + "}\n" + std::string(fake_lpstat), no_service,
       no_service},
      // The list's time is spent: the printers' papers are not asked for any more.
      {"lpstat", "[ \"$1\" = -d ] && { " + std::string(hangs) + "}\n" + std::string(fake_lpstat),
       R"({"accepts":"pdf","printers":[{"name":"Office","default":false,"papers":[]}]})", ""},
      {"lpoptions", std::string(hangs),
       R"({"accepts":"pdf","printers":[{"name":"Office","default":true,"papers":[]}]})", ""},
      {"lp", std::string(hangs), "", "error print_failed: lp did not end within 1500 ms"},
  };
  for (const auto& c : cases) {
    fake(c.program, c.script);
    if (!c.listed.empty()) {
      EXPECT_EQ(list(), c.listed) << c.program;
    }
    if (!c.printed.empty()) {
      EXPECT_EQ(print(R"({"printer":"Office"})"), c.printed) << c.program;
    }
    // The ids are read only after the answer arrived, so the processes must have ended before it
    // was sent. With lpstat -e hung, both the listing and the print leave a pair.
    auto ids = hung_ids(w / "hung");
    // Without this, a tool that never ran would pass, as the loop below would have nothing to
    // check.
    EXPECT_FALSE(ids.empty()) << c.program << " never ran";
    for (pid_t id : ids) EXPECT_TRUE(gone(id)) << c.program << ": " << id << " outlived the answer";
    // The next case must find only its own ids, and the three working tools are put back so that
    // just one hangs at a time.
    fs::remove(w / "hung");
    fake("lpstat", fake_lpstat);
    fake("lpoptions", fake_lpoptions);
    fake("lp", fake_lp);
  }
  EXPECT_EQ(print_folders(), std::vector<std::string>{});
}

TEST_F(FakeCups, StopEndsEveryToolUnderWay) {
  set("printers", "Office\n");
  fake("lp", hangs);
  // Sent without waiting, since the answer comes only once the stop below has ended lp.
  auto printing = send("kl_print", kl::Bytes{'%', 'P', 'D', 'F'}, R"({"printer":"Office"})");
  // The stop must meet a running lp; called any earlier, it could end the job before there was a
  // process to end.
  ASSERT_TRUE(kltest::eventually([&] { return !hung_ids(w / "hung").empty(); }));
  commands.stop();
  ASSERT_TRUE(printing.wait_for(120000));
  EXPECT_EQ(answer_of(printing), "error print_failed: lp was stopped: the shell is closing");
  for (pid_t id : hung_ids(w / "hung")) EXPECT_TRUE(gone(id)) << id << " outlived the stop";
  // lpstat is still in place, so this refusal comes from the stop, though its words are those for
  // a missing service.
  EXPECT_EQ(list(), "error no_print_service: the print service (CUPS) is not installed or not running")
      << "nothing runs after the stop";
  EXPECT_EQ(print_folders(), std::vector<std::string>{});
}

TEST_F(FakeCups, TwoJobsInOneClockTickGetTheirOwnFolders) {
  set("printers", "Office\n");
  set("wait_for", "2");
  set("lp-out", "ok\n");
  // print() waits for its answer, so each job needs a thread of its own. `wait_for` holds each lp
  // until both runs are logged, which keeps the two folders in existence together; one after the
  // other, the second job could simply reuse the first one's name.
  auto first = std::async(std::launch::async, [&] { return print(R"({"printer":"Office"})", "%PDF one"); });
  auto second = std::async(std::launch::async, [&] { return print(R"({"printer":"Office"})", "%PDF two"); });
  EXPECT_EQ(first.get(), "\"ok\"");
  EXPECT_EQ(second.get(), "\"ok\"");
  std::string folders = read_text(w / "folders");
  std::string base = (w / "run").string() + "/";
  EXPECT_NE(folders.find("700 " + base + kl::print_folder_name(now) + "\n"), std::string::npos) << folders;
  // Both jobs read the same clock value, so the one that finds the name taken moves on to the next
  // value.
  EXPECT_NE(folders.find("700 " + base + kl::print_folder_name(now + 1) + "\n"), std::string::npos) << folders;
  std::string printed = read_text(w / "printed");
  // Either job may come first, but each plot must be whole and printed once.
  EXPECT_TRUE(printed == "%PDF one%PDF two" || printed == "%PDF two%PDF one") << printed;
  EXPECT_EQ(print_folders(), std::vector<std::string>{});
}

// An existing folder is never taken over, even with the expected name. The link inside it points
// at `printed`, so a job that wrote its plot there would write through the link and add a second
// copy to that file.
TEST_F(FakeCups, PlantedFolderIsPassedByAndLeftAlone) {
  set("printers", "Office\n");
  auto planted = w / "run" / kl::print_folder_name(now);
  fs::create_directories(planted);
  fs::create_symlink(w / "printed", planted / "plot.pdf");
  EXPECT_EQ(print(R"({"printer":"Office"})"), "\"\"");
  EXPECT_EQ(read_text(w / "folders"), "700 " + (w / "run" / kl::print_folder_name(now + 1)).string() + "\n");
  EXPECT_TRUE(fs::is_symlink(planted / "plot.pdf"));
  // Exactly one copy, the one lp appended: nothing came through the link.
  EXPECT_EQ(read_text(w / "printed"), "%PDF-1.4 plot");
  // Cleaning up removes the job's own folder and leaves the one it did not make.
  EXPECT_EQ(print_folders(), std::vector<std::string>{kl::print_folder_name(now)});
}

TEST_F(FakeCups, UnmakeableFolder) {
  set("printers", "Office\n");
  // With a plain file at `run`, no folder can be made below it, and the system's error 20 is
  // passed on. That is a failure of the job and not a name already taken, so no further names
  // help, and lp is never started.
  write_text(w / "run", "a file where the folder should be");
  EXPECT_EQ(print(R"({"printer":"Office"})"), "error print_failed: Not a directory (os error 20)");
  EXPECT_EQ(calls("lp"), "");
}

}  // namespace
