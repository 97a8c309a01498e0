#pragma once
// The open HID controllers and MIDI sources with one input queue per window that opened
// them. Each half is its own shared object: a device's reader thread keeps its half alive
// after the command that started it has answered.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace kl {

// How many characters of a device's own name reach a page.
constexpr std::size_t device_name_chars = 120;

// Shared between an entry and its reader thread; set once, never cleared. The pointer is
// also the entry's identity: a reader touches only the entry holding its own flag, never
// a newer entry opened under the same id.
using CloseFlag = std::shared_ptr<std::atomic<bool>>;

struct HidReport {
  std::uint8_t report_id = 0;
  Bytes bytes;
};

struct MidiMessage {
  Bytes bytes;
};

inline constexpr std::string_view not_open_error = "closed: this device is not open";
inline constexpr std::string_view unplugged_error = "gone: the device was unplugged";
inline constexpr std::string_view not_plugged_in_error = "gone: the device is not plugged in";
inline constexpr std::string_view too_many_error = "limit: too many devices are open";

template <class Record>
class DeviceHalf {
 public:
  static constexpr std::size_t max_entries = 8;
  static constexpr std::size_t max_records = 256;

  struct Joined {};  // already open: the window has a queue now, no thread to start
  struct Full {};
  using Begin = std::variant<Joined, Full, CloseFlag>;  // a flag: a fresh entry, start its reader

  // The table's part of an open, under the lock: join an entry that is not gone, drop a gone
  // one, refuse a ninth, or store a fresh entry with one empty queue for `window`.
  Begin begin_open(const std::string& id, const std::string& window) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      if (!it->second.gone) {
        it->second.queues.try_emplace(window);
        return Joined{};
      }
      entries_.erase(it);
    }
    if (entries_.size() >= max_entries) return Full{};
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Entry& e = entries_[id];
    e.close = flag;
    e.queues.try_emplace(window);
    return flag;
  }

  // A failed open: only the entry this open made goes, never one a later open stored.
  void abandon(const std::string& id, const CloseFlag& flag) {
    std::lock_guard lock(mu_);
    flag->store(true);
    if (auto it = entries_.find(id); it != entries_.end() && it->second.close == flag) entries_.erase(it);
  }

  // A reader's record, copied into every queue of its own entry.
  void deliver(const std::string& id, const CloseFlag& flag, const Record& record) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.close != flag) return;
    for (auto& [window, queue] : it->second.queues) {
      if (queue.size() >= max_records) queue.pop_front();
      queue.push_back(record);
    }
  }

  // A reader whose device went away.
  void reader_lost(const std::string& id, const CloseFlag& flag) {
    std::lock_guard lock(mu_);
    flag->store(true);
    if (auto it = entries_.find(id); it != entries_.end() && it->second.close == flag) it->second.gone = true;
  }

  // A listing: every open entry whose id is not listed any more is gone.
  void mark_unlisted(const std::set<std::string>& listed) {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : entries_) {
      if (e.gone || listed.contains(id)) continue;
      e.gone = true;
      e.close->store(true);
    }
  }

  // The window's records, oldest first, or the error text.
  std::variant<std::vector<Record>, std::string_view> take(const std::string& id, const std::string& window) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return not_open_error;
    Entry& e = it->second;
    if (e.gone) {
      e.queues.erase(window);
      if (e.queues.empty()) entries_.erase(it);
      return unplugged_error;
    }
    auto q = e.queues.find(window);
    if (q == e.queues.end()) return not_open_error;
    std::vector<Record> out(std::make_move_iterator(q->second.begin()), std::make_move_iterator(q->second.end()));
    q->second.clear();
    return out;
  }

  void close(const std::string& id, const std::string& window) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) drop_queue(it, window);
  }

  void release_window(const std::string& window) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      drop_queue(it, window);
      it = next;
    }
  }

 private:
  struct Entry {
    std::map<std::string, std::deque<Record>> queues;
    CloseFlag close;
    bool gone = false;
  };
  using Entries = std::map<std::string, Entry>;

  void drop_queue(typename Entries::iterator it, const std::string& window) {
    it->second.queues.erase(window);
    if (!it->second.queues.empty()) return;
    it->second.close->store(true);
    entries_.erase(it);
  }

  std::mutex mu_;
  Entries entries_;
};

using HidHalf = DeviceHalf<HidReport>;
using MidiHalf = DeviceHalf<MidiMessage>;

class DeviceTable {
 public:
  std::shared_ptr<HidHalf> hid = std::make_shared<HidHalf>();
  std::shared_ptr<MidiHalf> midi = std::make_shared<MidiHalf>();

  // Everything the window opened, HID then MIDI; never both locks at once.
  void release_window(const std::string& window) {
    hid->release_window(window);
    midi->release_window(window);
  }
};

// Appends `"bytes":[…]` to a JSON object being written, after a comma when a field
// precedes it.
void write_bytes_entry(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace kl
