/*
 * Gathers the device table, both backends and the open wait into the one context that the HID and
 * MIDI command handlers work on.
 */
#pragma once
// The pages' HID and MIDI commands.
#include <chrono>
#include <memory>
#include <vector>

#include "devices/device_table.hpp"
#include "devices/hid.hpp"
#include "devices/midi.hpp"
#include "platform/commands.hpp"

namespace kl {

struct DeviceCommands {
  DeviceTable& devices;
  std::shared_ptr<HidBackend> hid;
  std::shared_ptr<MidiBackend> midi;
  std::chrono::milliseconds open_wait = device_open_wait;
};

std::vector<CommandEntry> device_commands(DeviceCommands& context);

}  // namespace kl
