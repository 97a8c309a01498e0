// Printing against a real CUPS scheduler: cupsd with a configuration of the test's own,
// in a network namespace the test makes (lpoptions fetches a printer's options from the
// printer's own address, 127.0.0.1:631 there), a file printer with a small PPD whose one
// filter passes the PDF through, and the scheduler stopped by its process id.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/fd_io.hpp"
#include "base/runtime.hpp"
#include "platform/process.hpp"
#include "print/print_job.hpp"
#include "print/printers.hpp"
#include "support/own_namespaces.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::read_text;
using kl::test::TempFolder;

// The two PageSize entries, A4 and Letter, are what the test expects back in the printer's
// "papers" list, so changing them here means changing the expected text too. The cupsFilter2 line
// takes application/pdf in and names pdftopdf as the one filter.
constexpr std::string_view small_ppd = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "KLTEST.PPD"
*Manufacturer: "Test"
*Product: "(Test)"
*ModelName: "Test PDF"
*ShortNickName: "Test PDF"
*NickName: "Test PDF"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "application/pdf application/vnd.cups-pdf 0 pdftopdf"
*OpenUI *PageSize/Page Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageSize Letter/Letter: "<</PageSize[612 792]>>setpagedevice"
*CloseUI: *PageSize
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*ImageableArea Letter/Letter: "0 0 612 792"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/Letter: "612 792"
)ppd";

// A one-page PDF with a correct cross-reference table, which the PDF filter insists on.
std::string small_pdf() {
  // Array position decides the object number: entry i is written as object i + 1. The references
  // "2 0 R", "3 0 R" and "1 0 R" rely on this order.
  const char* objects[] = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                           "<</Type/Page/MediaBox[0 0 595 842]/Parent 2 0 R/Resources<<>>>>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < 3; ++i) {
    // Taken before the object is appended, so it points at the object's first byte: object 1
    // starts at 9, right after the 9-byte header line, and object 2 at 54.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // Four entries for three objects, because entry 0 is the head of the free list that the format
  // requires.
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (auto at : offsets) {
    // A cross-reference entry must be exactly 20 bytes, which the space before the newline makes
    // up. Offset 9 becomes "0000000009 00000 n " and a newline, and with the terminating NUL that
    // is 21 of the 24 bytes.
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    pdf += line;
  }
  return pdf + "trailer\n<</Size 4/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// Asks before it sleeps, so a condition that already holds costs nothing. Otherwise it gives up
// with false after 1200 sleeps of 100 ms, about two minutes plus the time the checks take.
template <class Ready>
bool wait_until(Ready ready) {
  for (int i = 0; i < 1200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Holds references to the folder and the runtime, so both must outlive it. `cupsd` stays null
// until start() has launched the daemon, and the destructor then has nothing to stop.
struct Scheduler {
  const TempFolder& t;
  kl::Runtime& runtime;
  std::unique_ptr<kl::platform::Process> cupsd;

  // Nothing when the program succeeded, else what it said; `said` gets its output.
  std::string run(const std::string& program, std::vector<std::string> args, std::string* said = nullptr) {
    auto ran = kl::platform::run_to_end_waiting({program, std::move(args)}, runtime.executor(), 1 << 20);
    if (!ran) return "could not start " + program + ": " + ran.error();
    // Filled before the exit code is looked at, so a failing program's output arrives too; a
    // program that could not start leaves it as it was.
    if (said) *said = ran->out;
    return ran->end.code == 0 ? "" : program + " failed: " + ran->out + ran->err;
  }

  // Returns an empty string on success, like run(). The order matters: folders and configuration
  // must exist before cupsd reads them, and lpadmin needs a scheduler that already answers.
  std::string start() {
    for (const char* d : {"etc/ppd", "spool/tmp", "cache", "state", "log", "out"}) fs::create_directories(t / d);
    // The filters run as lp: they must reach the folders and write the output.
    fs::permissions(t.path(), fs::perms(0755));
    fs::permissions(t / "out", fs::perms(0777));
    // The sticky bit, as on /tmp: everyone may create files here, but only a file's owner may
    // remove it.
    fs::permissions(t / "spool/tmp", fs::perms(01777));
    std::string root = t.str();
    // The socket is the address the test puts in CUPS_SERVER. The open policy without
    // authentication lets lpadmin and cupsreject work with no password prompt.
    t.write("etc/cupsd.conf", "Listen 127.0.0.1:631\nListen " + root +
                                  "/cups.sock\nLogLevel info\nBrowsing Off\n"
                                  "WebInterface No\nDefaultAuthType None\n"
                                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                  "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n"
                                  "</Policy>\n");
    t.write("etc/cups-files.conf", "ServerRoot " + root + "/etc\nRequestRoot " + root + "/spool\nTempDir " + root +
                                       "/spool/tmp\nCacheDir " + root + "/cache\nStateDir " + root +
                                       "/state\nErrorLog " + root + "/log/error_log\nAccessLog " + root +
                                       "/log/access_log\nPageLog " + root + "/log/page_log\nPrintcap " + root +
                                       "/printcap\nFileDevice Yes\nUser lp\nGroup lp\nSystemGroup root\n");
    t.write("small.ppd", std::string(small_ppd));
    // -f keeps cupsd in the foreground; if it detached, the process held here would end while the
    // daemon ran on.
    auto started = kl::platform::Process::start(
        {"/usr/sbin/cupsd", {"-f", "-c", root + "/etc/cupsd.conf", "-s", root + "/etc/cups-files.conf"}, {}, "", false},
        runtime.executor());
    if (!started) return "cupsd did not start: " + started.error();
    cupsd = std::move(*started);
    std::string said;
    // Compares the text as well as the exit code, and the English wording holds because the test
    // sets LC_ALL to C.
    if (!wait_until([&] { return run("lpstat", {"-r"}, &said).empty() && said == "scheduler is running\n"; }))
      return "the scheduler did not come up";
    // -E after -p enables the printer and makes it accept jobs; without it the first print would
    // be refused.
    std::string added = run("/usr/sbin/lpadmin",
                            {"-p", "kltest", "-E", "-v", "file://" + root + "/out/job.pdf", "-P", root + "/small.ppd"});
    return added + run("/usr/sbin/lpadmin", {"-d", "kltest"});
  }

  ~Scheduler() {
    if (!cupsd) return;
    // To cupsd's group: the process the shell holds is its reaper, which leaves SIGTERM to
    // the program, so a SIGTERM to that id went nowhere and the wait below ran out.
    cupsd->signal_group(SIGTERM);
    // The coroutine runs on the runtime's executor, so the runtime must still be running when this
    // destructor is called. The wait is bounded so that a stuck cupsd cannot hang the test.
    auto ended = boost::asio::co_spawn(runtime.executor(), cupsd->wait(), boost::asio::use_future);
    ended.wait_for(std::chrono::seconds(60));
  }
};

// The environment and network changes are made inside the child. Each step adds a line to one
// transcript, so a failed step shows its message in the final comparison.
TEST(RealCups, ListsPrintsAndRefuses) {
  TempFolder t;
  std::string seen = kl::test::in_child([&]() -> std::string {
    if (auto why = kl::test::enter_own_network(); !why.empty()) return why;
    ::setenv("CUPS_SERVER", (t / "cups.sock").c_str(), 1);
    ::setenv("HOME", t.path().c_str(), 1);  // no person's lpoptions file names another default
    ::setenv("LC_ALL", "C", 1);             // lp's own words, in one language for the test
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    std::string out;
    kl::Runtime runtime(2, 2);
    {
      // The inner block ends the scheduler's life before runtime.stop(), because its destructor
      // still needs the executor.
      Scheduler scheduler{t, runtime, nullptr};
      out += "setup: " + scheduler.start() + "\n";
      kl::PrintWorld world{runtime.executor()};
      auto printers = kl::list_printers(runtime.executor(), kl::listing_bounds(world));
      out += "list: " + (printers ? kl::printer_list_json(*printers) : printers.error()) + "\n";

      std::string pdf = small_pdf();
      // Only a view: `pdf` must live until the second print_job call below.
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size());
      auto printed = kl::print_job(world, {"kltest", 1, "A4", false, "Plan"}, bytes);
      std::string reply = printed ? *printed : printed.error();
      // Cut after "kltest-", since the job number that follows is not fixed.
      out += "print: " + reply.substr(0, std::string_view("request id is kltest-").size()) + "\n";
      // lp returns once the job is queued, so the file turns up later. More than 4 bytes means the
      // "%PDF" compared next is there.
      wait_until([&] { return fs::exists(t / "out/job.pdf") && fs::file_size(t / "out/job.pdf") > 4; });
      out += "output: " + (fs::exists(t / "out/job.pdf") ? read_text(t / "out/job.pdf").substr(0, 4) : "none") + "\n";

      out += "reject: " + scheduler.run("/usr/sbin/cupsreject", {"kltest"}) + "\n";
      printed = kl::print_job(world, {"kltest", 1, "", false, ""}, bytes);
      out += "refused: " + (printed ? *printed : printed.error()) + "\n";
    }
    runtime.stop();
    return out;
  });
  // On a mismatch the first 4000 bytes of the scheduler's log are added to the failure message.
  EXPECT_EQ(seen,
            "setup: \n"
            "list: {\"accepts\":\"pdf\",\"printers\":[{\"name\":\"kltest\",\"default\":true,\"papers\":[\"A4\","
            "\"Letter\"]}]}\n"
            "print: request id is kltest-\n"
            "output: %PDF\n"
            "reject: \n"
            "refused: print_failed: lp: Destination \"kltest\" is not accepting jobs.\n")
      << (fs::exists(t / "log/error_log") ? read_text(t / "log/error_log").substr(0, 4000) : "");
}

}  // namespace
