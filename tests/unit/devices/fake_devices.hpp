#pragma once
// Stand-ins for hidapi and the ALSA sequencer: controllers and sources that a test plugs,
// unplugs, feeds and holds, with a count of the devices a reader holds open.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/hid.hpp"
#include "devices/midi.hpp"

namespace kltest {

// What both fakes share: one lock, one condition, per device its pending input, the
// readers waiting on it and the devices open on it.
class FakeBus {
 public:
  struct Device {
    bool listed = true;
    bool broken = false;  // reads fail: the device was pulled out
    std::deque<kl::Bytes> pending;
    int open = 0;
    int waiting = 0;
  };

  template <class Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pred(); });
  }
  void change(const std::function<void()>& step) {
    {
      std::lock_guard lock(mu_);
      step();
    }
    cv_.notify_all();
  }

  // Holds the next open until `release_held`; that open then fails with `held_error`.
  void hold_next_open() {
    change([&] { holds_ = 1; });
  }
  void release_held() {
    change([&] { released_ = true; });
  }
  bool wait_held_open() {
    return wait_until([&] { return held_waiting_ > 0; });
  }

  std::map<std::string, Device> devices;  // under the lock
  static constexpr const char* held_error = "failed: held by the test";

 protected:
  // The next input of `key` within `timeout_ms`: bytes, nothing, or none when broken.
  std::optional<std::optional<kl::Bytes>> next(const std::string& key, int timeout_ms) {
    std::unique_lock lock(mu_);
    Device& d = devices[key];
    ++d.waiting;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return d.broken || !d.pending.empty(); });
    --d.waiting;
    if (d.broken) return std::nullopt;
    if (d.pending.empty()) return std::optional<kl::Bytes>{};
    auto b = std::move(d.pending.front());
    d.pending.pop_front();
    return std::optional<kl::Bytes>{std::move(b)};
  }
  // False when the open was held and then released.
  bool pass_hold() {
    std::unique_lock lock(mu_);
    if (holds_ == 0) return true;
    --holds_;
    ++held_waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return false;
  }
  void opened(const std::string& key, int delta) {
    change([&] { devices[key].open += delta; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int holds_ = 0;
  bool released_ = false;
  int held_waiting_ = 0;
};

class FakeHid final : public FakeBus, public kl::HidBackend {
 public:
  // Devices by path; the listing keeps the order of `order`.
  std::map<std::string, kl::HidListing> listings;
  std::vector<std::string> order;
  std::map<std::string, std::optional<kl::Bytes>> descriptors;  // none: unreadable

  kl::Result<std::vector<kl::HidListing>> enumerate() override {
    std::lock_guard lock(mu_);
    std::vector<kl::HidListing> out;
    for (const auto& path : order)
      if (devices[path].listed) out.push_back(listings[path]);
    return out;
  }
  kl::Result<std::unique_ptr<kl::HidDevice>> open(const std::string& path) override {
    if (!pass_hold()) return kl::fail(std::string(held_error).substr(8));
    opened(path, 1);
    return std::unique_ptr<kl::HidDevice>(std::make_unique<Device>(*this, path));
  }
  std::optional<kl::Bytes> report_descriptor(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = descriptors.find(path);
    return it == descriptors.end() ? std::optional<kl::Bytes>(kl::Bytes{0x05, 0x01, 0x09, 0x08}) : it->second;
  }

 private:
  class Device final : public kl::HidDevice {
   public:
    Device(FakeHid& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
    ~Device() override { bus_.opened(path_, -1); }
    int read(std::span<std::uint8_t> buffer, int timeout_ms) override {
      auto got = bus_.next(path_, timeout_ms);
      if (!got) return -1;
      if (!*got) return 0;
      auto n = std::min(buffer.size(), (*got)->size());
      std::copy_n((*got)->begin(), n, buffer.begin());
      return static_cast<int>(n);
    }

   private:
    FakeHid& bus_;
    std::string path_;
  };
};

class FakeMidi final : public FakeBus, public kl::MidiBackend {
 public:
  bool available = true;
  std::vector<kl::MidiPortInfo> sources_in_order;

  std::optional<std::vector<kl::MidiPortInfo>> sources() override {
    std::lock_guard lock(mu_);
    if (!available) return std::nullopt;
    std::vector<kl::MidiPortInfo> out;
    for (const auto& s : sources_in_order)
      if (devices[s.id].listed) out.push_back(s);
    return out;
  }
  kl::Result<std::unique_ptr<kl::MidiPort>> connect(const std::string& id) override {
    if (!pass_hold()) return kl::fail(held_error);
    opened(id, 1);
    return std::unique_ptr<kl::MidiPort>(std::make_unique<Port>(*this, id));
  }

 private:
  class Port final : public kl::MidiPort {
   public:
    Port(FakeMidi& bus, std::string id) : bus_(bus), id_(std::move(id)) {}
    ~Port() override { bus_.opened(id_, -1); }
    std::vector<kl::Bytes> wait(int timeout_ms) override {
      auto got = bus_.next(id_, timeout_ms);
      if (got && *got) return {std::move(**got)};
      return {};
    }

   private:
    FakeMidi& bus_;
    std::string id_;
  };
};

}  // namespace kltest
