#pragma once
// A device table with fake backends behind the real commands, and the two halves seen
// through one face, so one table of cases runs on both.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "devices/commands.hpp"
#include "devices/device_table.hpp"
#include "devices/fake_devices.hpp"
#include "platform/commands.hpp"

namespace kltest {

struct DeviceWorld {
  std::shared_ptr<FakeHid> hid = std::make_shared<FakeHid>();
  std::shared_ptr<FakeMidi> midi = std::make_shared<FakeMidi>();
  kl::DeviceTable table;
  kl::DeviceCommands context;
  kl::Runtime runtime{2, 6};
  kl::CommandTable commands{runtime};

  DeviceWorld() : DeviceWorld(nullptr, nullptr) {}
  // The system's own backends where given, else the fakes.
  DeviceWorld(std::shared_ptr<kl::HidBackend> real_hid, std::shared_ptr<kl::MidiBackend> real_midi)
      : context{table, real_hid ? real_hid : hid, real_midi ? real_midi : midi} {
    // A fake reader answers at once, but a loaded test machine may be slow to run it.
    context.open_wait = std::chrono::seconds(60);
    commands.add(kl::device_commands(context));
  }
  ~DeviceWorld() {
    runtime.stop();
    // Readers end at their close flags; the fakes stay alive in the readers' hands.
    for (const char* w : {"A", "B", "C"}) table.release_window(w);
  }

  kl::RecordedReply call(std::string_view name, const std::string& window, kl::Json args = kl::Json::object()) {
    kl::CommandCall c;
    c.name = std::string(name);
    c.window = window;
    c.payload = std::move(args);
    auto [answer, reply] = kl::recorded_answer();
    c.answer = answer;
    EXPECT_TRUE(commands.dispatch(std::move(c))) << name;
    EXPECT_TRUE(reply.wait_for(90000)) << name;
    return reply;
  }
  // The answer text: JSON, or the error text.
  std::string answer(std::string_view name, const std::string& window, const std::string& id) {
    return call(name, window, {{"id", id}}).text();
  }
};

inline std::string hex4(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
  return b;
}

struct HidSide {
  static constexpr std::string_view list = "kl_hid_list", open = "kl_hid_open", recv = "kl_hid_recv",
                                    close = "kl_hid_close";
  static FakeHid& bus(DeviceWorld& w) { return *w.hid; }
  static std::string key(int d) { return "/dev/hidraw" + std::to_string(d); }
  // Each controller its own model, so its id does not move when others come and go.
  static std::string id(int d) { return "hid:1234:" + hex4(d) + ":0"; }
  static void plug(DeviceWorld& w, int d) {
    w.hid->change([&] {
      if (!w.hid->listings.contains(key(d))) w.hid->order.push_back(key(d));
      w.hid->listings[key(d)] = {key(d), 0x1234, static_cast<std::uint16_t>(d), 1, 8, "", "Pad"};
      w.hid->devices[key(d)].listed = true;
      w.hid->devices[key(d)].broken = false;
    });
  }
  // A report without a report id (the fake's descriptor numbers none).
  static kl::Bytes input(int n) { return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }
  static std::string record(int n) {
    return "{\"reportId\":0,\"bytes\":[" + std::to_string(n >> 8 & 255) + "," + std::to_string(n & 255) + "]}";
  }
};

struct MidiSide {
  static constexpr std::string_view list = "kl_midi_list", open = "kl_midi_open", recv = "kl_midi_recv",
                                    close = "kl_midi_close";
  static FakeMidi& bus(DeviceWorld& w) { return *w.midi; }
  static std::string key(int d) { return id(d); }
  static std::string id(int d) { return kl::midi_id((20 + d) * 256); }
  static void plug(DeviceWorld& w, int d) {
    w.midi->change([&] {
      bool known = false;
      for (const auto& s : w.midi->sources_in_order) known = known || s.id == id(d);
      if (!known) w.midi->sources_in_order.push_back({id(d), "Keys"});
      w.midi->devices[key(d)].listed = true;
    });
  }
  // A Note On: channel 1, the key and velocity carrying the number.
  static kl::Bytes input(int n) {
    return {0x90, static_cast<std::uint8_t>(n & 127), static_cast<std::uint8_t>(n >> 7 & 127)};
  }
  static std::string record(int n) {
    return "{\"bytes\":[144," + std::to_string(n & 127) + "," + std::to_string(n >> 7 & 127) + "],\"t\":0.0}";
  }
};

template <class Side>
void unplug(DeviceWorld& w, int d) {
  Side::bus(w).change([&] { Side::bus(w).devices[Side::key(d)].listed = false; });
}

// Feeds raw inputs to an open device and waits until its reader has handed them all over.
template <class Side>
void feed(DeviceWorld& w, int d, const std::vector<kl::Bytes>& inputs) {
  auto& bus = Side::bus(w);
  FakeBus::Device* dev = nullptr;
  bus.change([&] {
    dev = &bus.devices[Side::key(d)];
    for (const auto& input : inputs) dev->pending.push_back(input);
  });
  ASSERT_TRUE(bus.wait_until([&] { return dev->pending.empty() && dev->waiting > 0; }));
}

template <class Side>
void push(DeviceWorld& w, int d, const std::vector<int>& values) {
  std::vector<kl::Bytes> inputs;
  for (int v : values) inputs.push_back(Side::input(v));
  feed<Side>(w, d, inputs);
}

template <class Side>
void wait_open_count(DeviceWorld& w, int d, int count) {
  auto& bus = Side::bus(w);
  FakeBus::Device* dev = nullptr;
  bus.change([&] { dev = &bus.devices[Side::key(d)]; });
  EXPECT_TRUE(bus.wait_until([&] { return dev->open == count; })) << Side::id(d);
}

template <class Side>
std::string records(const std::vector<int>& values) {
  std::string out = "[";
  for (int v : values) out += (out.size() > 1 ? "," : "") + Side::record(v);
  return out + "]";
}

}  // namespace kltest
