// kl_write_file and kl_read_file of one large file, through the dispatcher and the
// runtime's blocking pool, next to a plain write + fsync + rename and a plain read of
// the same size in the same folder. Prints MB/s of each and the ratios.
//   bench_files [folder] [MiB] [rounds]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fd_io.hpp"
#include "base/runtime.hpp"
#include "files/commands.hpp"
#include "files/grants.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Fills the App that the file commands' context asks for, so that the dispatcher can run in a
// plain console process. It owns no windows or monitors, and whatever would wait for a person is
// answered on the spot.
class NoWindows : public kl::platform::App {
 public:
  // Runs the work on the calling thread before returning, as there is no loop to queue it on.
  // on_event_loop answers false even inside that work.
  void post(std::function<void()> work) override { work(); }
  bool on_event_loop() const override { return false; }
  kl::Result<kl::platform::Window*> create_window(kl::platform::WindowOptions) override { return kl::fail("none"); }
  kl::platform::Window* window(std::string_view) override { return nullptr; }
  std::vector<kl::platform::Window*> windows() override { return {}; }
  std::vector<kl::platform::Monitor> monitors() const override { return {}; }
  std::optional<kl::platform::Monitor> primary_monitor() const override { return std::nullopt; }
  // Reports an empty selection before returning, so a caller waiting for `done` cannot hang.
  void file_dialog(const kl::platform::FileDialog&, kl::platform::FileDialogDone done) override {
    done(std::vector<std::string>{});
  }
  void message_dialog(const kl::platform::MessageDialog&, kl::platform::MessageDialogDone done) override {
    done(false);
  }
  kl::Status open_with_system(const std::string&) override { return kl::ok_status(); }
  void quit() override {}
};

// A function and not a macro, so calls with side effects inside its argument run in each build
// type. std::exit does not unwind main, so after a failure the temporary folder stays on disk.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// The temporary file sits beside its target, which keeps the rename within one file system, and
// the fsync comes first so that the new name refers to data already flushed. From the second round
// on, the rename replaces the previous round's file.
void raw_write(const std::string& path, const kl::Bytes& bytes) {
  std::string temp = path + ".raw-tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  check(fd >= 0, "raw open");
  // write_all reports success as 0, whereas read_all_at below gives a true value.
  check(kl::write_all(fd, bytes.data(), bytes.size()) == 0, "raw write");
  check(::fsync(fd) == 0, "raw fsync");
  ::close(fd);
  check(::rename(temp.c_str(), path.c_str()) == 0, "raw rename");
}

kl::Bytes raw_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "raw open for reading");
  // Allocated inside the timed span, so the raw read pays for its buffer too.
  kl::Bytes out(std::filesystem::file_size(path));
  check(kl::read_all_at(fd, out.data(), out.size()), "raw read");
  ::close(fd);
  return out;
}

// Sends one call and blocks until its answer is recorded: `answer` travels with the call, and
// `reply` is the end kept here for reading.
kl::RecordedReply command(const kl::CommandTable& table, std::string name, kl::Payload payload,
                          const std::string& path) {
  auto [answer, reply] = kl::recorded_answer();
  kl::CommandCall call{std::move(name), "main", std::move(payload), {}, answer};
  // A write's payload is the file's own bytes, so the path has to travel beside it.
  call.headers.set("x-kl-path", path);
  check(table.dispatch(std::move(call)), "dispatch");
  check(reply.wait_for(600000), "answer");
  return reply;
}

double seconds(const std::function<void()>& run) {
  auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Needs at least one entry. An even count gives the upper of the two middle values: four rounds
// pick index 2, the third smallest.
double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  // stoul and stoi throw on text that is not a number, before any folder is made.
  std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 64;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 7;
  // mkdtemp needs the six X's at the end and overwrites them in place, so `pattern` holds the real
  // name only after the call.
  std::string pattern = base + "/kl-bench-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  std::string folder = pattern;

  kl::Bytes bytes(mib << 20);
  // Keeps bits 24 to 31 of the product, which gives varied bytes that are the same on each run: i
  // = 1 gives 0x9E, i = 2 gives 0x3C.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 2654435761u >> 24);

  NoWindows app;
  kl::Runtime runtime(2, 2);
  kl::Grants grants;
  // Both files used below lie in this folder, so it is granted before the first command runs.
  kl::grant_folder(grants, folder);
  kl::FileCommands context{app, runtime, grants};
  kl::CommandTable table(runtime);
  table.add(kl::file_commands(context));
  std::string raw_path = folder + "/raw.bin";
  std::string page_path = folder + "/page.bin";

  // Interleaved rounds, so that drift of a shared machine touches both sides alike. The
  // command gets its own copy of the body each round, as a call from a page would.
  std::vector<double> raw_w, cmd_w, raw_r, cmd_r;
  for (int i = 0; i < rounds; ++i) {
    // Both sides write a buffer copied just before, outside the timing: for the command
    // it is the body a page hands over.
    kl::Bytes fresh = bytes;
    raw_w.push_back(seconds([&] { raw_write(raw_path, fresh); }));
    kl::Bytes body = bytes;
    // The lambda moves `body` away, so it can run only once and each round needs a new copy.
    cmd_w.push_back(seconds([&] {
      auto reply = command(table, "kl_write_file", std::move(body), page_path);
      check(reply.text() == "null", "kl_write_file answer");
    }));
    // The file was written moments ago in this round, so its pages are normally still cached and
    // the read measures copying more than the disk.
    raw_r.push_back(seconds([&] { check(raw_read(raw_path).size() == bytes.size(), "raw size"); }));
    cmd_r.push_back(seconds([&] {
      auto reply = command(table, "kl_read_file", kl::Json{{"path", page_path}}, page_path);
      check(reply.kind() == kl::RecordedReply::Kind::bytes, "kl_read_file answer");
    }));
  }
  // Decimal megabytes, unlike the MiB of the argument: 64 MiB is 67.1 MB, so 0.050 s prints as
  // 1342 MB/s.
  double mb = double(bytes.size()) / 1e6;
  double rw = median(raw_w), cw = median(cmd_w), rr = median(raw_r), cr = median(cmd_r);
  std::printf("folder %s, %zu MiB, median of %d rounds\n", folder.c_str(), mib, rounds);
  std::printf("%-34s %9s %9s\n", "", "seconds", "MB/s");
  std::printf("%-34s %9.3f %9.0f\n", "raw write + fsync + rename", rw, mb / rw);
  std::printf("%-34s %9.3f %9.0f\n", "kl_write_file (dispatcher)", cw, mb / cw);
  std::printf("%-34s %9.3f %9.0f\n", "raw read (page cache)", rr, mb / rr);
  std::printf("%-34s %9.3f %9.0f\n", "kl_read_file (dispatcher)", cr, mb / cr);
  // Both sides move the same bytes, so raw time over command time is the ratio of speeds: 0.040 s
  // against 0.050 s prints 0.80.
  std::printf("write: kl_write_file runs at %.2f of the raw speed\n", rw / cw);
  std::printf("read:  kl_read_file runs at %.2f of the raw speed\n", rr / cr);

  runtime.stop();
  // This overload throws if the removal fails, but the figures are printed by then.
  std::filesystem::remove_all(folder);
  return 0;
}
