// The real backends against devices the kernel makes for the test: a multi-axis
// controller through uhid, and a virtual MIDI port of snd-virmidi on the ALSA sequencer.
// Each skips, saying why, where the kernel offers no such device.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "devices/device_world.hpp"
#include "support/temp_folder.hpp"

// Follows real events from the kernel through a backend and its reader to the command answers. In
// the first test the test process plays the device, writing create, input and destroy events to
// uhid; in the second, amidi sends to a virtual port while aseqdump listens beside the shell,
// which proves that a clock message did arrive though no page gets it. Kernel, readers and child
// processes run in their own time, so results are polled for. Listeners have to be in place before
// anything is sent, because events are not kept for those who come later.
extern char** environ;

namespace kltest {
namespace {

// Calls `answer` until `done` holds for its text (or 30 seconds pass); the last text.
template <class Done>
std::string answer_until(DeviceWorld& w, std::string_view name, const std::string& id, Done done) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    // Each text is tested as it comes and then returned: a receive hands its records over once, so
    // asking again after a match would lose them.
    text = w.answer(name, "A", id);
    if (done(text)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return text;
}

bool write_event(int fd, const uhid_event& ev) {
  // A short write counts as failure too, since an event is only meaningful whole. The size is cast
  // because `write` returns a signed count, -1 on error.
  return ::write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

// Closing /dev/uhid destroys the device made through it, whatever a test left behind.
struct UhidFd {
  int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  ~UhidFd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(RealDevices, UhidMultiAxisController) {
  UhidFd uhid;
  const int fd = uhid.fd;
  if (fd < 0)
    GTEST_SKIP() << "cannot make a HID device: /dev/uhid: " << std::strerror(errno)
                 << " (needs a kernel with uhid and write access to it)";
  // Generic Desktop / Multi-axis Controller, Report ID 1, three 16-bit axes.
  const std::uint8_t descriptor[] = {0x05, 0x01, 0x09, 0x08, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x32,
                                     0x16, 0x00, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x03, 0x81, 0x02, 0xC0};
  // Zeroed first, so fields that are not set below, such as version and country, hold 0.
  uhid_event create{};
  create.type = UHID_CREATE2;
  std::strcpy(reinterpret_cast<char*>(create.u.create2.name), "Korvelin test 3D mouse");
  std::strcpy(reinterpret_cast<char*>(create.u.create2.uniq), "KL-TEST-1");
  // Tells the kernel how much of the fixed-size `rd_data` array is the descriptor.
  create.u.create2.rd_size = sizeof descriptor;
  create.u.create2.bus = 0x05;  // Bluetooth: hidapi takes the name and serial from the device itself
  create.u.create2.vendor = 0x1234;
  create.u.create2.product = 0x5678;
  std::memcpy(create.u.create2.rd_data, descriptor, sizeof descriptor);
  ASSERT_TRUE(write_event(fd, create)) << std::strerror(errno);

  DeviceWorld w(kl::hidraw_backend(), nullptr);
  // Model 1234:5678 and the serial number from `uniq`; the ordinal is 0 as the first controller of
  // that model.
  const std::string id = "hid:1234:5678:KL-TEST-1.0";
  std::string listed;
  // The device node turns up some time after the create event, so the list is asked until the id
  // is in it.
  for (int i = 0; i < 300 && listed.find(id) == std::string::npos; ++i) {
    listed = w.call("kl_hid_list", "A").text();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Searches for one entry instead of comparing the whole list, which may hold other controllers
  // of this machine.
  EXPECT_NE(
      listed.find(
          R"("id":"hid:1234:5678:KL-TEST-1.0","vendorId":4660,"productId":22136,"productName":"Korvelin test 3D mouse","usagePage":1,"usage":8)"),
      std::string::npos)
      << listed;
  ASSERT_EQ(w.answer("kl_hid_open", "A", id), "null");

  uhid_event input{};
  input.type = UHID_INPUT2;
  // Report ID 1, then three 16-bit axes with the low byte first: 16, 32 and 48. The answer splits
  // off the id and keeps the six data bytes.
  const std::uint8_t report[] = {0x01, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00};
  input.u.input2.size = sizeof report;
  std::memcpy(input.u.input2.data, report, sizeof report);
  ASSERT_TRUE(write_event(fd, input));
  EXPECT_EQ(answer_until(w, "kl_hid_recv", id, [](const std::string& t) { return t != "[]"; }),
            R"([{"reportId":1,"bytes":[16,0,32,0,48,0]}])");

  // Destroyed by an event while the descriptor stays open, so the open controller vanishes in the
  // middle of the test and not at its end.
  uhid_event destroy{};
  destroy.type = UHID_DESTROY;
  ASSERT_TRUE(write_event(fd, destroy));
  EXPECT_EQ(answer_until(w, "kl_hid_recv", id, [](const std::string& t) { return t != "[]"; }),
            "gone: the device was unplugged");
  EXPECT_EQ(w.answer("kl_hid_recv", "A", id), "closed: this device is not open");
}

// The card number of the first snd-virmidi card, or -1.
int virmidi_card() {
  std::ifstream cards("/proc/asound/cards");
  std::string line;
  // Lines such as " 1 [VirMIDI        ]: VirMIDI - Virtual MIDI Card 1".
  while (std::getline(cards, line)) {
    std::istringstream fields(line);
    int number = -1;
    // A card's second line does not start with a number, so the extraction fails and the line is
    // passed over. The text after the bracket is the driver's name, which stays the same when the
    // card's own id in the brackets differs.
    if (fields >> number && line.find("]: VirMIDI") != std::string::npos) return number;
  }
  return -1;
}

// Starts a program found through PATH, with its standard output in a file. Returns -1 if it could
// not start; otherwise the caller has to wait for the process. `argv` is a copy because the
// argument pointers must be to writable characters that outlive the call.
pid_t spawn(std::vector<std::string> argv, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // The argument array must end in a null pointer.
  args.push_back(nullptr);
  pid_t pid = -1;
  // `posix_spawnp` returns an error number, not -1, so anything but 0 is a failure.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A file that is not there yet reads as empty text, which lets callers poll for output before the
// program has made it.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RealDevices, VirmidiThroughSequencer) {
  if (::access("/dev/snd/seq", R_OK | W_OK) != 0)
    GTEST_SKIP() << "no ALSA sequencer: /dev/snd/seq: " << std::strerror(errno)
                 << " (needs the snd-seq and snd-virmidi modules)";
  const int card = virmidi_card();
  if (card < 0) GTEST_SKIP() << "no snd-virmidi card in /proc/asound/cards (modprobe snd-virmidi)";

  DeviceWorld w(nullptr, kl::alsa_midi_backend());
  auto listed = w.call("kl_midi_list", "A").json();
  std::string id;
  const std::string name = "VirMIDI " + std::to_string(card) + "-0";
  for (const auto& s : listed)
    if (s["name"] == name) id = s["id"];
  ASSERT_FALSE(id.empty()) << "no source " << name << " in " << listed.dump();
  ASSERT_EQ(w.answer("kl_midi_open", "A", id), "null");

  // Skips "midi:" and takes the number apart as client times 256 plus port: midi:5121 would be
  // 20:1 for aseqdump.
  const unsigned number = std::stoul(id.substr(5));
  kl::test::TempFolder dir;
  const std::string dump = (dir / "aseqdump.txt").string();
  // Line-buffered: its output goes to a file, and it is ended by a signal.
  pid_t watcher = spawn(
      {"stdbuf", "-oL", "aseqdump", "-p", std::to_string(number / 256) + ":" + std::to_string(number % 256)}, dump);
  ASSERT_GT(watcher, 0) << "aseqdump did not start";
  // The heading with "Source" shows that aseqdump is running; notes sent before it listens would
  // be missing from its output.
  for (int i = 0; i < 300 && read_all(dump).find("Source") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Note On for note 60 (3C) with velocity 127 (7F), a timing clock (F8), then Note Off. The clock
  // stands between the notes, so the Note Off behind it shows that the stream went on.
  pid_t sender = spawn({"amidi", "-p", "hw:" + std::to_string(card) + ",0", "-S", "90 3C 7F F8 80 3C 00"},
                       (dir / "amidi.txt").string());
  ASSERT_GT(sender, 0) << "amidi did not start";
  int status = 0;
  ASSERT_EQ(waitpid(sender, &status, 0), sender);
  EXPECT_EQ(status, 0) << read_all((dir / "amidi.txt").string());

  kl::Json got = kl::Json::array();
  // The two notes may come in separate answers, and each receive removes what it returns, so
  // records are gathered across calls. The exact comparison below also shows that no clock was
  // among them.
  for (int i = 0; i < 300 && got.size() < 2; ++i) {
    for (auto& record : w.call("kl_midi_recv", "A", {{"id", id}}).json()) got.push_back(record);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got.dump(), R"([{"bytes":[144,60,127],"t":0.0},{"bytes":[128,60,0],"t":0.0}])");

  std::string seen;
  // Note Off was sent last, so once it is in the file the clock and the Note On before it are too.
  for (int i = 0; i < 300 && (seen = read_all(dump)).find("Note off") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(watcher, SIGTERM);
  // Collects the ended child. Its status is not checked, as it was stopped by a signal.
  waitpid(watcher, &status, 0);
  EXPECT_THAT(seen, testing::ContainsRegex("Note on[[:space:]]+0, note 60, velocity 127"));
  EXPECT_THAT(seen, testing::ContainsRegex("Note off[[:space:]]+0, note 60"));
  EXPECT_NE(seen.find("Clock"), std::string::npos) << "the clock reaches other readers, not pages: " << seen;
  EXPECT_EQ(w.answer("kl_midi_close", "A", id), "null");
}

}  // namespace
}  // namespace kltest
