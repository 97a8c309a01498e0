#pragma once
// One running copy per user: a second start hands its arguments and current folder to
// the running copy over a Unix socket in the user's runtime folder, and ends.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace kl {

struct SecondStart {
  std::vector<std::string> argv;  // the second start's program path first
  std::string cwd;
};

// The socket's path: $XDG_RUNTIME_DIR/<bundle id>/instance, or the same below the user's
// cache folder when there is no runtime folder; the folder is the user's alone (0700).
std::optional<std::string> instance_socket_path();

class SingleInstance {
 public:
  using Handler = std::function<void(SecondStart)>;

  // Either hands `self` over to a running copy (answers nullptr: this process should
  // end), or becomes the running copy and listens (answers the listener).
  enum class Outcome { handed_over, listening, unavailable };
  static Outcome start(const std::string& socket_path, const SecondStart& self, Handler handler,
                       std::unique_ptr<SingleInstance>& listener);

  ~SingleInstance();

  // Second starts refused because another user made them.
  std::size_t refused() const { return refused_.load(); }

 private:
  SingleInstance(int fd, std::string path, Handler handler);
  void serve();

  int fd_;
  std::string path_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> refused_{0};
  std::thread thread_;
};

// The wire form of one second start (one JSON line) and its reader.
std::string encode_second_start(const SecondStart& s);
std::optional<SecondStart> decode_second_start(std::string_view line);

}  // namespace kl
