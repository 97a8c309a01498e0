/*
 * Remembers pop-up windows by a key made from the opener's app and the page's title. A title
 * reaches on_popup_title, which asks PopupState for the place kept under that key and applies it
 * in pixels of the window's present scale; later moves overwrite that place. One lock in
 * PopupState guards both the entries by window label and the PopupMemory that is written out.
 * Moves change memory only: the text file is written when a pop-up or its opener closes, and when
 * restore titles are handed out.
 */
#include "windows/popups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "core/startlog.hpp"
#include "files/file_ops.hpp"
#include "windows/places.hpp"
#include "windows/shell_window.hpp"

namespace kl {

namespace {

// One character of valid UTF-8 text at `i`: its code point and length.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t i) {
  // Reads past `i` without a bounds check, so the text must already be valid UTF-8; clean_key_text
  // passes it through lossy_utf8 first.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. The
  // bytes e2 80 83 give 2, then 0x80, then 0x2003, which is_white accepts.
  char32_t c = b & (0x3f >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {c, n};
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Unicode's White_Space, less what is a control character already.
bool is_white(char32_t c) {
  return c == ' ' || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

// A decimal as the file writes it: an optional '+' (or '-' where negatives are allowed),
// then digits only, within the type's range.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (std::numeric_limits<T>::is_signed && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The negative side reaches one further than the positive: for int32_t, "-2147483648" is
  // accepted while "2147483648" is not.
  const std::uint64_t most =
      negative ? std::uint64_t(std::numeric_limits<T>::max()) + 1 : std::numeric_limits<T>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    // Checked after each digit, so `value` stays small enough that the next multiplication by 10
    // cannot overflow 64 bits, however long the text is.
    if (value > most) return std::nullopt;
  }
  return negative ? T(-std::int64_t(value)) : T(value);
}

std::vector<std::string_view> split(std::string_view text, char at) {
  // The pieces are views into `text` and live only as long as it does. Empty pieces are kept, so
  // the field counts in parse_popup_places are exact, and empty text gives one empty piece.
  std::vector<std::string_view> out;
  for (;;) {
    auto end = text.find(at);
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

void drop_oldest(std::vector<PopupPlace>& places) {
  while (places.size() > max_popup_places) remove_place_at(places, 0);
}

void drop_oldest(std::vector<std::string>& restore) {
  if (restore.size() > max_restore_keys)
    restore.erase(restore.begin(), restore.begin() + std::ptrdiff_t(restore.size() - max_restore_keys));
}

std::uint32_t thousandths(std::optional<double> scale_factor) {
  // An unknown scale counts as 1.0, stored as 1000; 1.25 is stored as 1250.
  if (!scale_factor) return 1000;
  double v = std::round(*scale_factor * 1000.0);
  // Written as a negated test so that NaN also ends here; converting NaN or a negative number to
  // an unsigned type is undefined. on_popup_title reads a stored 0 as scale 1.0.
  if (!(v >= 0)) return 0;
  return v >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : std::uint32_t(v);
}

}  // namespace

std::string clean_key_text(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  // Both are byte offsets into `out`, not into `valid`, because dropped control characters make
  // the two differ. For " A<tab>B " the kept text is " AB ", `first` is 1 and `end` is 3, giving
  // "AB"; white space between other characters stays.
  std::size_t first = std::string::npos, end = 0;  // the kept text less white space around it
  for (std::size_t i = 0; i < valid.size();) {
    auto [c, n] = char_at(valid, i);
    if (!is_control(c)) {
      if (!is_white(c)) {
        if (first == std::string::npos) first = out.size();
        end = out.size() + n;
      }
      out.append(valid, i, n);
    }
    i += n;
  }
  if (first == std::string::npos) return {};
  return out.substr(first, end - first);
}

std::optional<std::string> place_key(std::string_view opener_label, std::string_view title) {
  auto app = clean_key_text(window_app_slug(opener_label));
  auto block = clean_key_text(title);
  if (app.empty() || block.empty() || block == "about:blank") return std::nullopt;
  // The limit covers the app and the bar too, so long titles that differ only after the cut share
  // one key and one place.
  return std::string(first_chars(app + "|" + block, max_key_chars));
}

void remove_place_at(std::vector<PopupPlace>& places, std::size_t index) {
  if (index < places.size()) places.erase(places.begin() + std::ptrdiff_t(index));
}

PopupMemory parse_popup_places(std::string_view text) {
  PopupMemory m;
  std::size_t rects = 0;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = split(line, '\t');
    // A restore line needs exactly two fields. Keys from place_key fit, since clean_key_text has
    // removed tabs and line breaks from them; for the same reason popup_places_text writes keys
    // without escaping.
    if (fields.size() == 2 && fields[0] == "restore") {
      m.restore.emplace_back(fields[1]);
      continue;
    }
    if (fields.size() != 7 || fields[0] != "rect" || rects >= max_popup_lines_read) continue;
    auto x = parse_decimal<std::int32_t>(fields[2]);
    auto y = parse_decimal<std::int32_t>(fields[3]);
    auto w = parse_decimal<std::uint32_t>(fields[4]);
    auto h = parse_decimal<std::uint32_t>(fields[5]);
    auto scale = parse_decimal<std::uint32_t>(fields[6]);
    if (!x || !y || !w || !h || !scale) continue;
    m.places.push_back({std::string(fields[1]), *x, *y, *w, *h, *scale});
    // Counts accepted lines only, so malformed ones do not use up the limit. The first 96 good
    // lines are collected, and drop_oldest then leaves the last 48 of them.
    ++rects;
  }
  drop_oldest(m.places);
  drop_oldest(m.restore);
  return m;
}

std::string popup_places_text(const PopupMemory& memory) {
  std::string out(popup_file_comment);
  out += '\n';
  for (const auto& p : memory.places)
    out += "rect\t" + p.key + '\t' + std::to_string(p.x) + '\t' + std::to_string(p.y) + '\t' + std::to_string(p.w) +
           '\t' + std::to_string(p.h) + '\t' + std::to_string(p.scale) + '\n';
  for (const auto& key : memory.restore) out += "restore\t" + key + '\n';
  return out;
}

PopupState::PopupState(std::optional<std::string> path, PopupMemory memory)
    : path_(std::move(path)), memory_(std::move(memory)) {}

void PopupState::opened(const std::string& label, PopupEntry entry) {
  std::lock_guard guard(lock_);
  popups_[label] = std::move(entry);
}

std::optional<PopupPlace> PopupState::keyed(const std::string& label, const std::string& opener,
                                            const std::string& key) {
  std::lock_guard guard(lock_);
  auto it = popups_.find(label);
  // An unknown label gets its entry here, so a title can be handled even when opened() has not run
  // for that pop-up.
  if (it == popups_.end()) it = popups_.emplace(label, PopupEntry{opener, window_app_slug(opener), std::nullopt}).first;
  auto& entry = it->second;
  // A page may set the same title again; nothing changes then, and the window is not moved back.
  if (entry.key == key) return std::nullopt;
  const bool first = !entry.key;
  entry.key = key;
  // The block is out again, so it must not also be offered by popup_restore.
  std::erase(memory_.restore, key);
  // Only a pop-up's first key moves it: a later title is the page's, not a new block.
  if (!first) return std::nullopt;
  auto place =
      std::find_if(memory_.places.begin(), memory_.places.end(), [&](const PopupPlace& p) { return p.key == key; });
  if (place == memory_.places.end()) return std::nullopt;
  return *place;
}

void PopupState::moved(const std::string& label, PopupPlace place) {
  std::lock_guard guard(lock_);
  auto it = popups_.find(label);
  // Without a key there is nothing to file the place under, so moves before the first usable title
  // are not recorded.
  if (it == popups_.end() || !it->second.key) return;
  place.key = *it->second.key;
  auto& places = memory_.places;
  auto old = std::find_if(places.begin(), places.end(), [&](const PopupPlace& p) { return p.key == place.key; });
  // Removing and appending, rather than updating in place, makes this place the newest, so
  // drop_oldest discards the keys that have gone longest without a move.
  if (old != places.end()) remove_place_at(places, std::size_t(old - places.begin()));
  places.push_back(std::move(place));
  drop_oldest(places);
}

void PopupState::forget(const std::string& label) {
  std::lock_guard guard(lock_);
  popups_.erase(label);
}

std::vector<std::string> PopupState::keep_out_of(const std::string& opener) {
  std::lock_guard guard(lock_);
  std::vector<std::string> labels;
  for (const auto& [label, entry] : popups_) {
    if (entry.opener != opener) continue;
    // Pop-ups sharing a title add their key once. One without a key cannot be restored, but its
    // label is still returned so that it gets closed.
    if (entry.key && std::find(memory_.restore.begin(), memory_.restore.end(), *entry.key) == memory_.restore.end())
      memory_.restore.push_back(*entry.key);
    labels.push_back(label);
  }
  drop_oldest(memory_.restore);
  return labels;
}

std::vector<std::string> PopupState::take_restore(const std::string& app) {
  std::lock_guard guard(lock_);
  std::vector<std::string> titles;
  std::vector<std::string> kept;
  for (auto& key : memory_.restore) {
    auto bar = key.find('|');
    // Only the first bar separates app from title, so "studio|a|b" gives the title "a|b". A key
    // without a bar is compared whole and yields an empty title.
    if (key.substr(0, bar) == app)
      titles.push_back(bar == std::string::npos ? std::string() : key.substr(bar + 1));
    else
      kept.push_back(std::move(key));
  }
  memory_.restore = std::move(kept);
  return titles;
}

PopupMemory PopupState::memory() const {
  std::lock_guard guard(lock_);
  return memory_;
}

std::optional<PopupEntry> PopupState::entry(const std::string& label) const {
  std::lock_guard guard(lock_);
  auto it = popups_.find(label);
  if (it == popups_.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<PopupState> read_popup_places(std::optional<std::string> path) {
  PopupMemory memory;
  if (path)
    if (auto text = read_settings_text(*path)) memory = parse_popup_places(*text);
  return std::make_unique<PopupState>(std::move(path), std::move(memory));
}

void save_popup_places(PopupState& state) {
  // Held through the write, so saves cannot overlap on the temporary file. The mutex is not
  // recursive: call this after a PopupState method has returned, never from inside one.
  std::lock_guard guard(state.lock_);
  if (!state.path_) return;
  // Through popup-windows.tmp and a rename: a reader sees the old file or the new one.
  // Block titles are nothing secret: the file takes the usual bits.
  (void)write_file_atomically_through(*state.path_, popup_temp_name, popup_places_text(state.memory_));
}

void on_popup_title(PopupState& state, platform::App& app, const std::string& opener, platform::Window& popup,
                    const std::string& title) {
  if (title.empty()) return;
  // Done before the key is made, so a title that gives no key, such as about:blank, is still
  // shown.
  popup.set_title(title);
  auto key = place_key(opener, title);
  if (!key) return;
  auto place = state.keyed(popup.label(), opener, *key);
  if (!place) return;
  const auto monitors = list_monitors(app);
  if (!place_on_screen({place->x, place->y, place->w, place->h, false}, monitors)) {
    startlog_mark("pop-up window " + popup.label() + ": its last screen is gone, left where the system put it");
    return;
  }
  // Guards the division below against a stored scale of 0.
  const double stored = place->scale == 0 ? 1.0 : place->scale / 1000.0;
  // The platform sizes windows in physical pixels: the logical size at this window's scale,
  // held within the largest screen (a kept size far beyond it would cost gigabytes).
  double now = popup.scale_factor().value_or(1.0);
  if (!(now > 0)) now = 1.0;
  const auto largest = largest_window(monitors).physical;
  auto physical = [&](std::uint32_t kept, int most) {
    // A width of 1000 kept at scale 2.0 is 500 logical units, which becomes 750 pixels on a window
    // now at 1.5. The limit is applied while the value is still a double, because a huge kept size
    // would not fit in an int.
    return int(std::min(std::floor(kept / stored) * now, double(most)));
  };
  popup.set_inner_size({physical(place->w, largest.width), physical(place->h, largest.height)});
  popup.set_outer_position({place->x, place->y});
  startlog_mark("pop-up window " + popup.label() + " put back where it was");
}

void on_popup_event(PopupState& state, platform::App& app, const std::string& label, PopupEvent event) {
  switch (event) {
    case PopupEvent::moved_or_resized: {
      auto* popup = app.window(label);
      if (!popup) return;
      auto at = popup->outer_position();
      auto size = popup->inner_size();
      // A place needs both readings; with either missing, the one recorded earlier stays.
      if (!at || !size) return;
      state.moved(label, {{},
                          at->x,
                          at->y,
                          std::uint32_t(std::max(0, size->width)),
                          std::uint32_t(std::max(0, size->height)),
                          thousandths(popup->scale_factor())});
      return;
    }
    case PopupEvent::close_requested:
    case PopupEvent::destroyed:
      // Drops only the entry of the open window; its place stays in memory and goes into the file.
      // When both events arrive, the second forget finds nothing and does no harm.
      state.forget(label);
      save_popup_places(state);
      return;
  }
}

void close_popups_of(PopupState& state, platform::App& app, const std::string& label) {
  // Must come before the windows close, since their close events erase the entries that hold the
  // keys. The labels are a copy and the lock is free again, so those events can change the map
  // during the loop.
  auto popups = state.keep_out_of(label);
  save_popup_places(state);
  for (const auto& popup : popups)
    if (auto* window = app.window(popup)) window->close();
}

std::vector<std::string> popup_restore(PopupState& state, std::string_view caller) {
  auto titles = state.take_restore(window_app_slug(caller));
  // Saving the shortened list keeps the same titles from coming back at the next start; when
  // nothing was taken, the file is left alone.
  if (!titles.empty()) save_popup_places(state);
  return titles;
}

}  // namespace kl
