// One table of cases run on both halves of the device table, through the real commands
// and reader threads, with fake controllers and sources behind them.
#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "devices/device_world.hpp"

namespace kltest {
namespace {

// Plays scripts of small steps against a device table, once for HID and once for MIDI. Short
// builder functions make the steps; `run` turns each into a command from a window or a change to
// the fake bus, and compares answers as text. Pushes and open counts wait for the reader threads,
// so the next step meets a settled state. Two further tests hold an open inside the fake to see
// what a failed open leaves behind.
enum class Op { plug, unplug, list, open, recv, close, destroy, push, open_count };

struct Step {
  Op op;
  std::string window;
  int device = 0;
  std::vector<int> values;  // pushed, expected as records, or {open devices}
  std::string error;        // the expected error of an open or a receive; empty: success
};

Step plug(int d) { return {Op::plug, "", d}; }
Step unplug(int d) { return {Op::unplug, "", d}; }
// Unplugging only clears a flag in the fake, so the cases list right after it to have the table
// look at the devices again.
Step listing() { return {Op::list, "A"}; }
Step open(const char* w, int d, std::string error = "") { return {Op::open, w, d, {}, std::move(error)}; }
Step recv(const char* w, int d, std::vector<int> values) { return {Op::recv, w, d, std::move(values)}; }
Step recv_error(const char* w, int d, std::string error) { return {Op::recv, w, d, {}, std::move(error)}; }
Step close(const char* w, int d) { return {Op::close, w, d}; }
Step destroy(const char* w) { return {Op::destroy, w}; }
Step push(int d, std::vector<int> values) { return {Op::push, "", d, std::move(values)}; }
Step open_count(int d, int n) { return {Op::open_count, "", d, {n}}; }

// Half open: `range(44, 300)` is 44 to 299, 256 values. `to` must not be below `from`, or the size
// wraps to a huge number.
std::vector<int> range(int from, int to) {
  std::vector<int> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// These texts must stay above `cases`, which copies them while it is built: objects at this level
// are initialised in the order they are written.
const std::string closed = "closed: this device is not open";
// Answers a receive on a device that was open when it vanished; `absent` answers an open of an id
// that is not attached.
const std::string gone = "gone: the device was unplugged";
const std::string absent = "gone: the device is not plugged in";
const std::string limit = "limit: too many devices are open";

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Plugs nine but opens 0 to 7, so an open of device 8 is refused for the limit and not for being
// absent.
std::vector<Step> open_eight() {
  std::vector<Step> s;
  for (int d = 0; d < 9; ++d) s.push_back(plug(d));
  for (int d = 0; d < 8; ++d) s.push_back(open("A", d));
  return s;
}

std::vector<Step> join(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A window's queue starts at its own open: in the first case B opens after record 1, so it gets
// only 2 while A gets both. Windows share one backend open, hence a count of 1 for two windows.
// With 300 records pushed, the oldest 300 - 256 = 44 are dropped and 44 to 299 remain.
const std::vector<Case> cases = {
    {"a second window joins: each window gets every later record, a repeated open keeps the queue",
     {plug(0), open("A", 0), push(0, {1}), open("B", 0), push(0, {2}), open("A", 0), recv("A", 0, {1, 2}),
      recv("B", 0, {2}), recv("A", 0, {}), open_count(0, 1)}},
    {"an id that is not attached", {plug(0), open("A", 1, absent), recv_error("A", 1, closed)}},
    {"receive and close of what this window never opened",
     {plug(0), open("A", 0), recv_error("B", 0, closed), close("B", 0), close("B", 5), recv("A", 0, {})}},
    {"the limit of 8: a ninth is refused, one of the 8 still opens, gone entries count until reopened",
     join(open_eight(), {open("A", 8, limit), open("B", 3), unplug(2), listing(), open("A", 8, limit), plug(2),
                         open("A", 2), open("A", 8, limit), recv("A", 2, {}), recv("B", 3, {})})},
    {"300 records without a receive give the newest 256",
     {plug(0), open("A", 0), push(0, range(0, 300)), recv("A", 0, range(44, 300)), recv("A", 0, {})}},
    {"unplugged: gone once per window, then closed; the reader ends",
     {plug(0), open("A", 0), open("B", 0), push(0, {5}), unplug(0), listing(), open_count(0, 0),
      recv_error("A", 0, gone), recv_error("B", 0, gone), recv_error("A", 0, closed), recv_error("B", 0, closed)}},
    {"a gone entry is left by a window's close as by its receive",
     {plug(0), open("A", 0), open("B", 0), unplug(0), listing(), close("A", 0), recv_error("B", 0, gone),
      recv_error("B", 0, closed)}},
    {"reopening a gone id makes a fresh entry for that window only",
     {plug(0), open("A", 0), open("B", 0), push(0, {1}), unplug(0), listing(), plug(0), open("A", 0), open_count(0, 1),
      recv_error("B", 0, closed), push(0, {7}), recv("A", 0, {7}), recv_error("B", 0, closed), open("B", 0),
      push(0, {8}), recv("B", 0, {8}), open_count(0, 1)}},
    {"close from the last window and window destruction end the reader",
     {plug(0), plug(1), open("A", 0), open("A", 1), open("B", 1), close("A", 0), open_count(0, 0),
      recv_error("A", 0, closed), destroy("A"), open_count(1, 1), recv_error("A", 1, closed), push(1, {3}),
      recv("B", 1, {3}), destroy("B"), open_count(1, 0), recv_error("B", 1, closed)}},
};

template <class Side>
void run(DeviceWorld& w, const Case& c) {
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i + 1));
    const std::string id = Side::id(s.device);
    switch (s.op) {
      case Op::plug:
        Side::plug(w, s.device);
        break;
      case Op::unplug:
        // The explicit template argument picks the helper that changes the fake, not the step
        // builder of the same name above.
        unplug<Side>(w, s.device);
        break;
      case Op::list:
        EXPECT_EQ(w.call(Side::list, s.window).kind(), kl::RecordedReply::Kind::json);
        break;
      case Op::open:
        EXPECT_EQ(w.answer(Side::open, s.window, id), s.error.empty() ? "null" : s.error);
        break;
      case Op::recv:
        // With neither values nor an error the expected text is "[]", an empty queue.
        EXPECT_EQ(w.answer(Side::recv, s.window, id), s.error.empty() ? records<Side>(s.values) : s.error);
        break;
      case Op::close:
        EXPECT_EQ(w.answer(Side::close, s.window, id), "null");
        break;
      case Op::destroy:
        w.table.release_window(s.window);
        break;
      case Op::push:
        // Returns once the reader has taken every input and waits for more, so a receive right
        // after it finds them all.
        push<Side>(w, s.device, s.values);
        break;
      case Op::open_count:
        // Waits for the count, since a reader closes its device on its own thread.
        wait_open_count<Side>(w, s.device, s.values.at(0));
        break;
    }
  }
}

template <class Side>
class DeviceHalves : public ::testing::Test {};
using Halves = ::testing::Types<HidSide, MidiSide>;
TYPED_TEST_SUITE(DeviceHalves, Halves);

TYPED_TEST(DeviceHalves, StateMachine) {
  for (const auto& c : cases) {
    // A fresh world for each case, so open entries and plugged devices don't carry over.
    DeviceWorld w;
    run<TypeParam>(w, c);
  }
}

// An open whose reader fails leaves nothing; one that no reader answers in time gives up.
TYPED_TEST(DeviceHalves, FailedOpenLeavesNothing) {
  DeviceWorld w;
  // Replaces the world's 60 seconds, which the held open would otherwise use up in full.
  w.context.open_wait = std::chrono::milliseconds(200);
  TypeParam::plug(w, 0);
  auto& bus = TypeParam::bus(w);
  bus.hold_next_open();
  EXPECT_EQ(w.answer(TypeParam::open, "A", TypeParam::id(0)), "failed: the device did not open in time");
  EXPECT_EQ(w.answer(TypeParam::recv, "A", TypeParam::id(0)), closed);
  // The fake's hold has no timeout, so without this the opening thread would stay blocked. The
  // release is never reset: a later hold in the same world would fail at once.
  bus.release_held();
  wait_open_count<TypeParam>(w, 0, 0);
  // Nothing left: the next open makes a fresh entry and reads.
  EXPECT_EQ(w.answer(TypeParam::open, "A", TypeParam::id(0)), "null");
  push<TypeParam>(w, 0, {4});
  EXPECT_EQ(w.answer(TypeParam::recv, "A", TypeParam::id(0)), records<TypeParam>({4}));
}

// A failed open removes only its own entry: here the device went away and came back while
// the open waited, and another window opened it afresh under the same id.
TYPED_TEST(DeviceHalves, FailedOpenKeepsNewerEntry) {
  DeviceWorld w;
  const std::string id = TypeParam::id(0);
  TypeParam::plug(w, 0);
  auto& bus = TypeParam::bus(w);
  bus.hold_next_open();
  // On its own thread, because this open doesn't answer until the release below.
  auto first = std::async(std::launch::async, [&] { return w.answer(TypeParam::open, "A", id); });
  // The hold catches whichever open comes first, so A's must be inside the fake before B opens.
  ASSERT_TRUE(bus.wait_held_open());
  unplug<TypeParam>(w, 0);
  // Must run while the device is away; once it is plugged in again the listing looks as it did
  // before.
  w.call(TypeParam::list, "B");
  TypeParam::plug(w, 0);
  EXPECT_EQ(w.answer(TypeParam::open, "B", id), "null");
  bus.release_held();
  // The HID fake cuts "failed: " from its error and the MIDI fake keeps it, yet both halves must
  // answer the same text.
  EXPECT_EQ(first.get(), "failed: held by the test");
  push<TypeParam>(w, 0, {6});
  EXPECT_EQ(w.answer(TypeParam::recv, "B", id), records<TypeParam>({6}));
  EXPECT_EQ(w.answer(TypeParam::recv, "A", id), closed);
}

}  // namespace
}  // namespace kltest
