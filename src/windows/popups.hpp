#pragma once
// Torn-off blocks: where each pop-up was, by its opener's app and the title its page gave
// it, so the next pop-up of that title opens there; and which blocks were out when their
// opener closed, so the app can open them again at its next start. Kept in memory and in
// popup-windows.txt in the data folder.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace kl {

inline constexpr const char* popup_file_name = "popup-windows.txt";
inline constexpr const char* popup_temp_name = "popup-windows.tmp";
inline constexpr std::string_view popup_file_comment =
    "# Korvelin Studio: where torn-off windows were. App, block title and numbers only.";

// Places kept after any change; "rect" lines looked at when reading.
inline constexpr std::size_t max_popup_places = 48;
inline constexpr std::size_t max_popup_lines_read = 96;
// Pages choose their pop-ups' titles, so a page opening many titled pop-ups could grow
// the restore list, and the file, without end: the newest keys are kept.
inline constexpr std::size_t max_restore_keys = 96;
// Characters (not bytes) of a place key.
inline constexpr std::size_t max_key_chars = 96;

struct PopupEntry {
  std::string opener;              // the label of the window whose page opened it
  std::string app;                 // the opener's app
  std::optional<std::string> key;  // none until the pop-up has a usable title
  bool operator==(const PopupEntry&) const = default;
};

struct PopupPlace {
  std::string key;
  std::int32_t x = 0;  // outer position, physical pixels
  std::int32_t y = 0;
  std::uint32_t w = 0;  // inner size, physical pixels
  std::uint32_t h = 0;
  std::uint32_t scale = 1000;  // the scale factor in thousandths
  bool operator==(const PopupPlace&) const = default;
};

// What popup-windows.txt holds.
struct PopupMemory {
  std::vector<PopupPlace> places;    // oldest first
  std::vector<std::string> restore;  // in the order added
  bool operator==(const PopupMemory&) const = default;
};

// Text without control characters (below 32, and 127 to 159, tabs included), trimmed of
// white space at both ends. Bytes that are not UTF-8 count as U+FFFD.
std::string clean_key_text(std::string_view text);
// "<app>|<title>", cut to 96 characters; none for an empty part or the title about:blank.
std::optional<std::string> place_key(std::string_view opener_label, std::string_view title);

void remove_place_at(std::vector<PopupPlace>& places, std::size_t index);

// Malformed lines are skipped one by one; the bounds above hold for the result.
PopupMemory parse_popup_places(std::string_view text);
std::string popup_places_text(const PopupMemory& memory);

class PopupState {
 public:
  // `path`: popup-windows.txt; none when there is no data folder, and nothing is written.
  PopupState(std::optional<std::string> path, PopupMemory memory);
  PopupState(const PopupState&) = delete;
  PopupState& operator=(const PopupState&) = delete;

  const std::optional<std::string>& path() const { return path_; }

  // A new pop-up, replacing an entry of the same label.
  void opened(const std::string& label, PopupEntry entry);
  // The pop-up's title gave it `key`: the place to put it at when this is its first key
  // and a place is kept for the key.
  std::optional<PopupPlace> keyed(const std::string& label, const std::string& opener, const std::string& key);
  // A keyed pop-up moved or was resized (the place's key is ignored): its key's place now.
  void moved(const std::string& label, PopupPlace place);
  void forget(const std::string& label);
  // The opener closes: the keys of its pop-ups join the restore list; their labels.
  std::vector<std::string> keep_out_of(const std::string& opener);
  // The titles of the restore keys of `app`, taken out of the list.
  std::vector<std::string> take_restore(const std::string& app);

  // Copies, under the lock.
  PopupMemory memory() const;
  std::optional<PopupEntry> entry(const std::string& label) const;

 private:
  friend void save_popup_places(PopupState& state);
  const std::optional<std::string> path_;
  mutable std::mutex lock_;
  std::map<std::string, PopupEntry, std::less<>> popups_;
  PopupMemory memory_;
};

// Setup's step: the state with what the file holds (a missing or unreadable file: none).
std::unique_ptr<PopupState> read_popup_places(std::optional<std::string> path);

// Writes popup-windows.txt whole, under the state's lock; failures leave the old file.
void save_popup_places(PopupState& state);

// The pop-up's title callback, bound to its opener.
void on_popup_title(PopupState& state, platform::App& app, const std::string& opener, platform::Window& popup,
                    const std::string& title);

enum class PopupEvent { moved_or_resized, close_requested, destroyed };
void on_popup_event(PopupState& state, platform::App& app, const std::string& label, PopupEvent event);

// A window is asked to close: its pop-ups are remembered, the file written, then they
// are closed (their own close events forget them).
void close_popups_of(PopupState& state, platform::App& app, const std::string& label);

// The blocks of the calling window's app that were out when an opener of it closed,
// once.
std::vector<std::string> popup_restore(PopupState& state, std::string_view caller);

}  // namespace kl
