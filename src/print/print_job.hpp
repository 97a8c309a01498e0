#pragma once
// One print job: the page's PDF handed to `lp` from a private folder that lives only
// while `lp` runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "print/printers.hpp"

namespace kl {

struct PrintJob {
  std::string printer;
  std::uint32_t copies = 1;
  std::string paper;
  bool landscape = false;
  std::string title;
};

// The job of the header's JSON text; none for a key given twice, a value of the wrong
// type or anything but white space after the object.
std::optional<PrintJob> parse_print_job(std::string_view json_text);

// Nanoseconds since the Unix epoch, wrapping in 64 bits; 0 before the epoch.
std::uint64_t wall_clock_nanos();

// How long the print service's programs may take.
struct PrintLimits {
  // Everything one printer list runs together: two lpstat runs and an lpoptions a printer.
  std::chrono::milliseconds listing{std::chrono::seconds(30)};
  // `lp`, which hands even the largest PDF to the local print server.
  std::chrono::milliseconds printing{std::chrono::seconds(120)};
};

// What a job needs of the world: the executor whose reactor watches the print
// service's programs, the clock that names the job's folder, the programs' limits, and
// the stop that ends every one of them still running (at quit).
struct PrintWorld {
  boost::asio::any_io_executor executor;
  std::function<std::uint64_t()> clock = wall_clock_nanos;
  PrintLimits limits;
  std::stop_source stop;
};

// The bounds of one printer list begun now.
ToolBounds listing_bounds(const PrintWorld& world);

// "korvelin-print-" and the clock's 8 bytes, least significant first, in hex.
std::string print_folder_name(std::uint64_t nanos);

// Where print folders go: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
std::string print_folder_base();

// The blocking job: lists the printers, checks the job, and runs `lp`. Gives `lp`'s
// trimmed reply or an error text.
Result<std::string> print_job(const PrintWorld& world, const PrintJob& job, std::span<const std::uint8_t> pdf);

}  // namespace kl
