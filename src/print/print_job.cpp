/*
 * Turns a JSON job description and a PDF into one `lp` run and hands back what `lp` said. Parsing
 * settles only the types of the values; print_job later tests them against a fresh printer list,
 * before anything touches the disk. It then makes a folder, writes the PDF there, runs `lp` on it
 * and removes the folder whatever came of the run. Each step gives its failure as text in a
 * Result, so the first step to fail decides the answer. One stop source ends the listing and `lp`
 * alike, but each has its own time limit.
 */
#include "print/print_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/fd_io.hpp"
#include "base/fs.hpp"
#include "base/json_strict.hpp"
#include "files/file_ops.hpp"
#include "platform/process.hpp"
#include "print/printers.hpp"

namespace kl {

namespace {

// `lp`'s replies and complaints are a line or two.
constexpr std::size_t lp_output_limit = 1 << 20;
// A taken folder name moves on by a nanosecond; past this many, something is squatting.
constexpr int max_folder_tries = 4096;

// The prefix sets failures of the printing itself apart from "no_printer" and "invalid", which
// print_job gives for jobs it refuses.
Error print_failed(std::string_view text) { return fail("print_failed: " + std::string(text)); }

// The job's private folder, made exclusively (mode 0700) under a name nobody held.
Result<std::string> make_print_folder(const PrintWorld& world) {
  std::string base = print_folder_base();
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return print_failed(system_error_text(ec.value()));
  std::uint64_t nanos = world.clock();
  // mkdir tests and takes the name in one step, so two jobs with the same clock value cannot share
  // a folder: the second gets EEXIST and tries the next nanosecond. Another errno ends the search
  // at once, since a new name would not cure it.
  for (int i = 0; i < max_folder_tries; ++i, ++nanos) {
    std::string folder = base + "/" + print_folder_name(nanos);
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return print_failed(system_error_text(errno));
  }
  return print_failed(system_error_text(EEXIST));
}

// plot.pdf, created exclusively and never through a link someone placed there.
Result<std::string> write_plot(const std::string& folder, std::span<const std::uint8_t> pdf) {
  std::string path = folder + "/plot.pdf";
  // O_CLOEXEC keeps the descriptor out of programs that other threads start meanwhile.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return print_failed(system_error_text(errno));
  if (int err = write_all(fd.get(), pdf.data(), pdf.size())) return print_failed(system_error_text(err));
  // Closed by hand, not left to the destructor, because some file systems report a failed write
  // only at close; `lp` would then read a short PDF.
  if (int err = fd.close()) return print_failed(system_error_text(err));
  return path;
}

std::vector<std::string> lp_arguments(const PrintJob& job, const std::string& plot) {
  std::vector<std::string> args = {"-d", job.printer, "-n", std::to_string(job.copies)};
  // An empty or unfit title is left out rather than refused: the job still prints, only without a
  // title of its own.
  if (safe_print_name(job.title, max_title_chars)) args.insert(args.end(), {"-t", job.title});
  if (!job.paper.empty()) args.insert(args.end(), {"-o", "media=" + job.paper});
  if (job.landscape) args.insert(args.end(), {"-o", "landscape"});
  args.insert(args.end(), {"-o", "fit-to-page", "--", plot});
  return args;
}

Result<std::string> run_lp(const PrintWorld& world, const PrintJob& job, const std::string& plot) {
  const std::stop_token stop = world.stop.get_token();
  // A job that was still listing or writing when the stop came must not start `lp` at all.
  if (stop.stop_requested()) return print_failed("lp was stopped: the shell is closing");
  // `lp` keeps the person's locale: its words reach the page.
  auto run = platform::run_to_end_waiting({"lp", lp_arguments(job, plot)}, world.executor, lp_output_limit,
                                          {world.limits.printing, stop});
  if (!run) return print_failed("lp could not start: " + run.error());
  // cut_short is set for a stop and for a time-out alike, so the token tells them apart. A run
  // that ended by itself just as the stop came keeps its own result.
  if (run->cut_short && stop.stop_requested()) return print_failed("lp was stopped: the shell is closing");
  if (run->cut_short)
    return print_failed("lp did not end within " + std::to_string(world.limits.printing.count()) + " ms");
  if (run->end.code != 0) return print_failed(trim_blanks(lossy_utf8(run->err)));
  return std::string(trim_blanks(lossy_utf8(run->out)));
}

}  // namespace

// Keys left out keep PrintJob's defaults and unknown keys are passed over. "{}" therefore parses,
// with 1 copy and an empty printer name, and it is print_job that judges such values.
std::optional<PrintJob> parse_print_job(std::string_view json_text) {
  auto value = parse_json_unique_keys(json_text);
  if (!value || !value->is_object()) return std::nullopt;
  PrintJob job;
  for (const auto& [key, v] : value->items()) {
    if (key == "printer" || key == "paper" || key == "title") {
      if (!v.is_string()) return std::nullopt;
      (key == "printer" ? job.printer : key == "paper" ? job.paper : job.title) = v.get<std::string>();
    } else if (key == "copies") {
      // Refuses -1, 1.5 and 4294967296; without the upper bound the cast below would turn the last
      // into 0. A plain 0 passes here and is refused in print_job.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
      job.copies = std::uint32_t(v.get<std::uint64_t>());
    } else if (key == "landscape") {
      if (!v.is_boolean()) return std::nullopt;
      job.landscape = v.get<bool>();
    }
  }
  return job;
}

std::uint64_t wall_clock_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // Seconds and remainder are joined in unsigned arithmetic, where running past 64 bits wraps
  // instead of being undefined.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return std::uint64_t(seconds.count()) * 1'000'000'000u + std::uint64_t(nanos.count());
}

std::string print_folder_name(std::uint64_t nanos) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string name = "korvelin-print-";
  // Takes the lowest byte first, high digit before low: 0x1234 gives "3412" and then twelve zeros.
  // A retry one nanosecond on thus changes the first digits after the prefix.
  for (int i = 0; i < 8; ++i, nanos >>= 8) {
    name += hex[(nanos >> 4) & 0xF];
    name += hex[nanos & 0xF];
  }
  return name;
}

std::string print_folder_base() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    // Only an absolute path counts; an empty or relative value falls through to the next choice.
    if (v && v[0] == '/') return v;
  }
  return "/tmp";
}

ToolBounds listing_bounds(const PrintWorld& world) {
  // A point in time rather than a length: the programs of a list run one after another, and each
  // gets only what the earlier ones left.
  return {std::chrono::steady_clock::now() + world.limits.listing, world.stop.get_token()};
}

Result<std::string> print_job(const PrintWorld& world, const PrintJob& job, std::span<const std::uint8_t> pdf) {
  auto printers = list_printers(world.executor, listing_bounds(world));
  if (!printers) return fail(printers.error());
  bool listed = false;
  // The name must match a listed one exactly, so `-d` is given only names that lpstat told.
  for (const auto& p : *printers) listed = listed || p.name == job.printer;
  if (!listed) return fail("no_printer: that printer is not on this computer's list");
  if (job.copies < 1 || job.copies > 99) return fail("invalid: copies must be 1 to 99");
  // CUPS splits an option's value at blanks: "A4 landscape" would add an option.
  if (!job.paper.empty() && (!safe_print_name(job.paper, max_paper_chars) || job.paper.find(' ') != std::string::npos))
    return fail("invalid: the paper name has characters a printer name does not");

  auto folder = make_print_folder(world);
  if (!folder) return fail(folder.error());
  Result<std::string> answer = fail("");
  if (auto plot = write_plot(*folder, pdf))
    answer = run_lp(world, job, *plot);
  else
    answer = fail(plot.error());
  // remove_all deletes links it meets, never what they point to.
  std::error_code ec;
  // Reached whether writing or `lp` failed or not; a return added between making the folder and
  // this line would leave the PDF behind. A failed removal does not change the answer, as `lp` has
  // already given its verdict.
  std::filesystem::remove_all(*folder, ec);
  return answer;
}

}  // namespace kl
