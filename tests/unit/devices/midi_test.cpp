// Cutting MIDI packets into messages, what reaches a page, and the MIDI answers.
#include <gtest/gtest.h>

#include "devices/device_world.hpp"
#include "devices/midi.hpp"

namespace kltest {
namespace {

using Packets = std::vector<kl::Bytes>;

// Runs each packet through the cutter, the input filter and the queue, so a row states the
// combined result and not which of the two dropped a message.
TEST(MidiCutter, Packets) {
  struct Row {
    const char* why;
    Packets packets;
    Packets messages;  // what reaches a page, in order
  };
  // A message needs a status byte, one with the high bit set, at its start. In the running status
  // row, 3 stands where a status is due, so the rest of that packet goes, including the complete
  // 0x80 message.
  const Row rows[] = {
      {"a Note On", {{0x90, 60, 100}}, {{0x90, 60, 100}}},
      {"two messages in a packet", {{0x90, 60, 100, 0x80, 60, 0}}, {{0x90, 60, 100}, {0x80, 60, 0}}},
      {"program change and channel pressure take 2 bytes", {{0xC0, 5, 0xD1, 9}}, {{0xC0, 5}, {0xD1, 9}}},
      {"pitch bend and song position take 3", {{0xE0, 0, 64, 0xF2, 1, 2}}, {{0xE0, 0, 64}, {0xF2, 1, 2}}},
      {"song select 2, tune request and start 1", {{0xF3, 4, 0xF6, 0xFA}}, {{0xF3, 4}, {0xF6}, {0xFA}}},
      {"timing clock never reaches a page", {{0xF8, 0x90, 1, 2}}, {{0x90, 1, 2}}},
      {"active sensing never reaches a page", {{0xFE}, {0x90, 1, 2}}, {{0x90, 1, 2}}},
      {"time code goes with its data byte", {{0xF1, 0x23, 0x90, 1, 2}}, {{0x90, 1, 2}}},
      {"SysEx in one packet", {{0xF0, 0x7E, 0x01, 0xF7}, {0x90, 1, 2}}, {{0x90, 1, 2}}},
      {"SysEx takes the rest of its packet", {{0x90, 1, 2, 0xF0, 1, 0xF7, 0x80, 1, 2}}, {{0x90, 1, 2}}},
      {"SysEx over several packets up to the one ending in F7",
       {{0xF0, 1, 2}, {3, 4}, {0x90, 5, 0xF7}, {0x90, 1, 2}},
       {{0x90, 1, 2}}},
      {"an empty packet inside SysEx does not end it", {{0xF0, 1}, {}, {0x90, 1, 0xF7}, {0xB0, 7, 8}}, {{0xB0, 7, 8}}},
      {"a lone F7 is dropped", {{0xF7}, {0x90, 1, 2}}, {{0x90, 1, 2}}},
      {"a packet starting with a data byte delivers nothing", {{0x3C, 0x40}, {0x90, 1, 2}}, {{0x90, 1, 2}}},
      {"running status ends the packet's delivery", {{0x90, 1, 2, 3, 4, 0x80, 1, 2}}, {{0x90, 1, 2}}},
      {"a message cut short by the end of its packet is dropped", {{0x90, 1, 2, 0x90, 3}, {0xC0}}, {{0x90, 1, 2}}},
      {"and its missing bytes in the next packet are data, not a message", {{0x90, 3}, {4}}, {}},
  };
  for (const auto& row : rows) {
    // A new half and cutter for each row: the cutter remembers an unfinished SysEx between
    // packets, and a row that ends inside one would swallow the start of the next.
    kl::MidiHalf half;
    // An open that is refused would hold another alternative, and `std::get` would then throw and
    // fail the test here.
    auto flag = std::get<kl::CloseFlag>(half.begin_open("midi:1", "A"));
    kl::MidiCutter cutter;
    for (const auto& p : row.packets)
      for (const auto& m : cutter.cut(p)) kl::midi_input(half, "midi:1", flag, m);
    Packets got;
    auto taken = half.take("midi:1", "A");
    for (auto& m : std::get<0>(taken)) got.push_back(std::move(m.bytes));
    EXPECT_EQ(got, row.messages) << row.why;
  }
}

TEST(MidiInput, WhatReachesTheQueues) {
  struct Row {
    const char* why;
    kl::Bytes message;
    bool kept;
  };
  // Here the messages skip the cutter, so the filter has to refuse malformed input by itself:
  // empty, starting with a data byte, or longer than 3 bytes. 0xFF passes although 0xF8 and 0xFE
  // do not.
  const Row rows[] = {
      {"a Note On", {0x90, 1, 2}, true},       {"empty", {}, false},
      {"SysEx start", {0xF0, 1}, false},       {"a lone F7", {0xF7}, false},
      {"timing clock", {0xF8}, false},         {"active sensing", {0xFE}, false},
      {"a data byte first", {0x10, 1}, false}, {"more than 3 bytes", {0x90, 1, 2, 3}, false},
      {"system reset", {0xFF}, true},
  };
  for (const auto& row : rows) {
    kl::MidiHalf half;
    auto flag = std::get<kl::CloseFlag>(half.begin_open("midi:1", "A"));
    kl::midi_input(half, "midi:1", flag, row.message);
    auto taken = std::get<0>(half.take("midi:1", "A"));
    EXPECT_EQ(taken.size(), row.kept ? 1u : 0u) << row.why;
  }
}

TEST(MidiIds, UnsignedUniqueId) {
  // The signed id is read as unsigned 32-bit, so -1 becomes 4294967295.
  EXPECT_EQ(kl::midi_id(-1), "midi:4294967295");
  // Written as a subtraction because 2147483648 does not fit an int, so the lowest int cannot be
  // spelled as one negated literal.
  EXPECT_EQ(kl::midi_id(-2147483647 - 1), "midi:2147483648");
  EXPECT_EQ(kl::midi_id(20 * 256 + 1), "midi:5121");
}

TEST(MidiCommands, ListAndReceiveForms) {
  DeviceWorld w;
  MidiSide::plug(w, 0);
  EXPECT_EQ(w.call("kl_midi_list", "main").text(), R"([{"id":"midi:5120","name":"Keys","manufacturer":""}])");
  ASSERT_EQ(w.answer("kl_midi_open", "A", MidiSide::id(0)), "null");
  // One packet with two Note Ons comes back as two records, in packet order.
  feed<MidiSide>(w, 0, {{0x90, 60, 100, 0x90, 62, 90}});
  EXPECT_EQ(w.answer("kl_midi_recv", "A", MidiSide::id(0)),
            R"([{"bytes":[144,60,100],"t":0.0},{"bytes":[144,62,90],"t":0.0}])");
}

TEST(MidiCommands, NameThatIsNotUtf8) {
  DeviceWorld w;
  // The byte 0xFF cannot occur in UTF-8. It has to leave as U+FFFD, the bytes EF BF BD, because
  // JSON text must be valid UTF-8.
  w.midi->change([&] { w.midi->sources_in_order.push_back({"midi:1", "Keys \xFF"}); });
  EXPECT_EQ(w.call("kl_midi_list", "main").text(),
            "[{\"id\":\"midi:1\",\"name\":\"Keys \xEF\xBF\xBD\",\"manufacturer\":\"\"}]");
}

TEST(MidiCommands, NoSequencerListsNothingAndMarksGone) {
  DeviceWorld w;
  MidiSide::plug(w, 0);
  ASSERT_EQ(w.answer("kl_midi_open", "A", MidiSide::id(0)), "null");
  // Losing the sequencer is not an error for the list, which turns empty. For the open source it
  // counts as being unplugged.
  w.midi->change([&] { w.midi->available = false; });
  EXPECT_EQ(w.call("kl_midi_list", "main").text(), "[]");
  // The loss is noticed in its own time, so the test waits until nothing is open before it asks
  // for the answer.
  wait_open_count<MidiSide>(w, 0, 0);
  EXPECT_EQ(w.answer("kl_midi_recv", "A", MidiSide::id(0)), "gone: the device was unplugged");
  // After the loss a new open gets a different text from the receive: the source is not there to
  // be opened, rather than pulled out while in use.
  EXPECT_EQ(w.answer("kl_midi_open", "A", MidiSide::id(0)), "gone: the device is not plugged in");
}

}  // namespace
}  // namespace kltest
