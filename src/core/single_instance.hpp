#pragma once
// One running copy per user: a second start hands its arguments and current folder to
// the running copy over a Unix socket in the user's runtime folder, and ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace kl {

struct SecondStart {
  std::vector<std::string> argv;  // the second start's program path first
  std::string cwd;
};

// The socket's path: $XDG_RUNTIME_DIR/<bundle id>/instance, or the same below the user's
// cache folder when there is no runtime folder; the folder is the user's alone (0700).
std::optional<std::string> instance_socket_path();

struct SingleInstanceLimits {
  // One deadline for a client's whole message, however slowly its bytes come.
  std::chrono::milliseconds message_deadline{std::chrono::seconds(5)};
  // Clients served at once; further ones wait in the listen queue for a free place.
  std::size_t max_clients = 16;
  // How long a second start keeps trying to reach the copy that holds the socket.
  std::chrono::milliseconds hand_over_deadline{std::chrono::seconds(30)};
};

class SingleInstance {
 public:
  // Called on the runtime for each second start, after it was told "ok"; must not block.
  using Handler = std::function<void(SecondStart)>;

  enum class Outcome {
    handed_over,      // a running copy took `self`: this process ends
    listening,        // this process is the running copy (see `listener`)
    not_handed_over,  // a running copy holds the socket but took nothing: this process ends too
    unavailable,      // no socket can be used: this process runs on its own
  };
  // Hands `self` over to the copy that listens on `socket_path`, or, when none does,
  // becomes that copy: its clients are served on `executor`, which must keep running
  // until the listener is gone.
  static Outcome start(const std::string& socket_path, const SecondStart& self, boost::asio::any_io_executor executor,
                       Handler handler, std::unique_ptr<SingleInstance>& listener, SingleInstanceLimits limits = {});

  // Stops listening, ends every client and waits until none is served; removes the socket.
  ~SingleInstance();

  // Second starts refused because another user made them.
  std::size_t refused() const;

  struct Served;

 private:
  explicit SingleInstance(std::shared_ptr<Served> served) : served_(std::move(served)) {}
  std::shared_ptr<Served> served_;
};

// The wire form of one second start (one JSON line) and its reader.
std::string encode_second_start(const SecondStart& s);
std::optional<SecondStart> decode_second_start(std::string_view line);

}  // namespace kl
