#pragma once
// The printers this computer has, as the print service's command-line tools tell them.
// Nothing is kept between calls: every list asks the service afresh.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"

namespace kl {

struct PrinterInfo {
  std::string name;
  bool is_default = false;
  std::vector<std::string> papers;
};

inline constexpr std::string_view no_print_service =
    "no_print_service: the print service (CUPS) is not installed or not running";

// Longest paper word and paper name, and longest job title, in characters.
inline constexpr std::size_t max_paper_chars = 60;
inline constexpr std::size_t max_title_chars = 80;

// Yes for 1 to `limit` characters, each a Unicode letter or number or one of " ._-()/+×x".
bool safe_print_name(std::string_view text, std::size_t limit);

// The paper names among the choices of one option line.
std::vector<std::string> paper_words(std::string_view choices);

// Unicode white space off both ends.
std::string_view trim_blanks(std::string_view text);

// Bounds on the print service's programs. A print server that does not answer leaves
// them waiting for minutes: a run still going at `deadline`, or when `stop` is asked for
// (at quit), has its whole process tree ended.
struct ToolBounds {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
};

// A print-service program's standard output, whatever its exit status; none when it
// cannot be started, or was ended by its bounds (then it told nothing whole).
// `c_locale` runs it with LC_ALL=C, for outputs read by their words.
std::optional<std::string> run_for_stdout(boost::asio::any_io_executor executor, const std::string& program,
                                          const std::vector<std::string>& args, const ToolBounds& bounds,
                                          bool c_locale = true);

// Every program of the list runs within the same bounds.
Result<std::vector<PrinterInfo>> list_printers(boost::asio::any_io_executor executor, const ToolBounds& bounds);

// The list answer: {"accepts":"pdf","printers":[{name, default, papers}…]}.
std::string printer_list_json(const std::vector<PrinterInfo>& printers);

}  // namespace kl
