/*
 * Asks the CUPS tools lpstat and lpoptions for the printers, the default one and their papers, and
 * turns the text into records and then JSON. list_printers runs the tools one after another under
 * a single deadline, and small parsers cut each output into lines and words. Text is walked by
 * whole characters with ICU, so limits count characters, and ill-formed UTF-8 counts neither as a
 * blank nor as part of a name. The trimming and the name check serve print jobs too.
 */
#include "print/printers.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "files/file_ops.hpp"
#include "platform/process.hpp"

namespace kl {

namespace {

// The print service's listings are a few kilobytes; a page of options for a printer
// with many choices is the largest.
constexpr std::size_t output_limit = 4 << 20;

bool blank(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool name_char(UChar32 c) {
  // The range test must come before the cast: U+2028, a line separator, would otherwise shrink to
  // 0x28 and pass as "(".
  if (c < 0x80 && std::string_view(" ._-()/+x").find(char(c)) != std::string_view::npos) return true;
  if (c == 0xD7) return true;  // the multiplication sign of sizes such as "210×297"
  auto type = u_charType(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

// The lines of a text: LF or CR LF ends one; the last need not end.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, which must outlive them. "a\r\nb" gives "a" and "b"; "a\n"
  // gives only "a", with no empty line after it.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Matches English words, so lpstat must have run in the C locale. "system default destination:
// Office" gives "Office"; a text without such a line gives an empty name.
std::string default_destination(std::string_view lpstat_d) {
  constexpr std::string_view mark = "system default destination:";
  for (auto line : lines_of(lpstat_d)) {
    line = trim_blanks(line);
    if (line.substr(0, mark.size()) == mark) return std::string(trim_blanks(line.substr(mark.size())));
  }
  return {};
}

// The first line that starts with either key decides, even if it yields nothing. "PageSize/Media
// Size: *A4 Letter" gives A4 and Letter.
std::vector<std::string> papers_of(std::string_view lpoptions_l) {
  for (auto line : lines_of(lpoptions_l)) {
    if (line.substr(0, 9) != "PageSize/" && line.substr(0, 6) != "media/") continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return paper_words(line.substr(colon + 1));
  }
  return {};
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t length = int32_t(text.size()), start = 0, end = length;
  while (start < end) {
    // `at` runs ahead over one whole character, and `start` follows only once that character
    // proved blank. An ill-formed byte stops the trimming and stays in the text.
    int32_t at = start;
    UChar32 c;
    U8_NEXT(s, at, length, c);
    if (c < 0 || !blank(c)) break;
    start = at;
  }
  while (end > start) {
    int32_t at = end;
    UChar32 c;
    // `start` is the lower bound, so the backward step never goes into what the first loop
    // removed.
    U8_PREV(s, start, at, c);
    if (c < 0 || !blank(c)) break;
    end = at;
  }
  return text.substr(std::size_t(start), std::size_t(end - start));
}

bool safe_print_name(std::string_view text, std::size_t limit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t length = int32_t(text.size()), at = 0;
  std::size_t count = 0;
  while (at < length) {
    UChar32 c;
    U8_NEXT(s, at, length, c);
    // Counts characters, not bytes: "210×297" counts as 7 although it takes 8 bytes. Ill-formed
    // UTF-8 makes the whole name unfit.
    if (c < 0 || !name_char(c) || ++count > limit) return false;
  }
  return count > 0;
}

std::vector<std::string> paper_words(std::string_view choices) {
  std::vector<std::string> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(choices.data());
  int32_t length = int32_t(choices.size()), at = 0;
  auto keep = [&](std::string_view word) {
    // lpoptions marks the current choice with a star, so "*A4" becomes "A4". For an empty word or
    // one of stars alone the search gives npos; min turns that into the word's length, and the
    // empty rest is dropped by the check below.
    word.remove_prefix(std::min(word.size(), word.find_first_not_of('*')));
    if (safe_print_name(word, max_paper_chars)) out.emplace_back(word);
  };
  int32_t word_start = 0;
  while (at < length) {
    int32_t here = at;
    UChar32 c;
    U8_NEXT(s, at, length, c);
    // Two blanks in a row make an empty word, which `keep` drops. An ill-formed byte does not
    // split: it stays in its word, which is then refused.
    if (c >= 0 && blank(c)) {
      keep(choices.substr(std::size_t(word_start), std::size_t(here - word_start)));
      word_start = at;
    }
  }
  // The last word has no blank after it to end it in the loop.
  keep(choices.substr(std::size_t(word_start)));
  return out;
}

std::optional<std::string> run_for_stdout(boost::asio::any_io_executor executor, const std::string& program,
                                          const std::vector<std::string>& args, const ToolBounds& bounds,
                                          bool c_locale) {
  // Rounded up, so 0.4 ms left still runs with 1 ms, and zero or less means that the deadline has
  // passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(bounds.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || bounds.stop.stop_requested()) return std::nullopt;
  platform::ProcessLaunch launch{program, args};
  if (c_locale) launch.env = {{"LC_ALL", "C"}};
  auto run = platform::run_to_end_waiting(launch, std::move(executor), output_limit, {left, bounds.stop});
  if (!run || run->cut_short) return std::nullopt;
  return lossy_utf8(run->out);
}

Result<std::vector<PrinterInfo>> list_printers(boost::asio::any_io_executor executor, const ToolBounds& bounds) {
  // A print server that never answers: "not running" is what the person can act on.
  auto names = run_for_stdout(executor, "lpstat", {"-e"}, bounds);
  if (!names) return fail(std::string(no_print_service));
  // Only the list of names is essential: if this run fails, no printer is marked as the default
  // and the list still goes out.
  auto listed_default = run_for_stdout(executor, "lpstat", {"-d"}, bounds);
  std::string default_name = listed_default ? default_destination(*listed_default) : std::string();

  std::vector<PrinterInfo> printers;
  for (auto line : lines_of(*names)) {
    line = trim_blanks(line);
    if (line.empty()) continue;
    PrinterInfo info;
    info.name = std::string(line);
    info.is_default = !default_name.empty() && info.name == default_name;
    // A printer whose options cannot be had stays in the list without papers. Once the deadline
    // has passed, this holds for each printer still to come, and no more programs start.
    if (auto options = run_for_stdout(executor, "lpoptions", {"-p", info.name, "-l"}, bounds))
      info.papers = papers_of(*options);
    printers.push_back(std::move(info));
  }
  return printers;
}

std::string printer_list_json(const std::vector<PrinterInfo>& printers) {
  // Made an array from the start, so that no printers gives [] and not null. The ordered type
  // writes keys in the order they are set here.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : printers) {
    nlohmann::ordered_json item;
    item["name"] = p.name;
    item["default"] = p.is_default;
    item["papers"] = p.papers;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json answer;
  answer["accepts"] = "pdf";
  answer["printers"] = std::move(list);
  return answer.dump();
}

}  // namespace kl
