#include "core/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/detached.hpp"
#include "base/json_strict.hpp"
#include "core/startlog.hpp"
#include "kl/build_config.hpp"

namespace kl {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Stream = asio::local::stream_protocol;

namespace {

constexpr std::size_t max_message = 1 << 20;  // a second start's arguments; more is refused
constexpr int listen_queue = 16;

// A folder only this user can enter; refused when it is someone else's or a link.
bool private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

struct Descriptor {
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

int milliseconds_left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

bool wait_for(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, milliseconds_left(until));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

bool send_all(int fd, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, until)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// The running copy's answer: one short line.
std::optional<std::string> read_answer(int fd, Clock::time_point until) {
  std::string out;
  char buf[64];
  while (out.size() < sizeof buf) {
    if (!wait_for(fd, POLLIN, until)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, std::size_t(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

// Whether to take the socket is decided under a lock file beside it: without one, two
// first starts could both find the socket stale, and the later would remove the earlier
// one's fresh socket and listen on a socket of its own: two running copies.
class DecisionLock {
 public:
  DecisionLock(const std::string& socket_path, Clock::time_point until)
      : file_(::open((socket_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (file_.fd < 0) return;
    // A start stuck while deciding must not hold every later start for ever.
    while (::flock(file_.fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    held_ = true;
  }
  bool held() const { return held_; }

 private:
  Descriptor file_;
  bool held_ = false;
};

enum class Reach { took_it, nobody_listens, busy, too_large, foreign, failed };

// One attempt to hand the message to a copy that listens.
Reach try_hand_over(const sockaddr_un& addr, std::string_view message, Clock::time_point until) {
  Descriptor c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (c.fd < 0) return Reach::failed;
  // A full listen queue makes connect wait; Unix sockets bound that wait by the send
  // time-out.
  auto left = std::max(1, milliseconds_left(until));
  timeval wait{left / 1000, (left % 1000) * 1000};
  ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Reach::nobody_listens;
    if (errno == EAGAIN || errno == EINTR || errno == ETIMEDOUT || errno == EINPROGRESS) return Reach::busy;
    return Reach::failed;
  }
  // Hand over only to a copy run by this same user.
  if (!same_user(c.fd)) return Reach::foreign;
  if (message.size() > max_message + 1) return Reach::too_large;
  if (!send_all(c.fd, message, until)) return Reach::busy;
  auto answer = read_answer(c.fd, until);
  return answer == "ok" ? Reach::took_it : Reach::busy;
}

// Whether a copy listens now (a full queue counts as listening).
bool somebody_listens(const sockaddr_un& addr) {
  Descriptor c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (c.fd < 0) return false;
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace

std::optional<std::string> instance_socket_path() {
  std::string base;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') {
    base = rt;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    // Never a fixed name in the shared temporary folder: without a runtime folder the
    // socket lives in the user's own cache folder.
    base = std::string(home) + "/.cache";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(base, ec);
  auto folder = base + "/" + build::bundle_id;
  if (!private_folder(folder)) return std::nullopt;
  return folder + "/instance";
}

std::string encode_second_start(const SecondStart& s) {
  json j{{"argv", s.argv}, {"cwd", s.cwd}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<SecondStart> decode_second_start(std::string_view line) {
  // {"argv":[…],"cwd":…} nests two deep; a little room for what a later copy may add.
  auto parsed = parse_json_within(line, {max_message, 4});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  auto argv = j.find("argv");
  auto cwd = j.find("cwd");
  if (argv == j.end() || !argv->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  SecondStart s;
  for (const auto& a : *argv) {
    if (!a.is_string()) return std::nullopt;
    s.argv.push_back(a.get<std::string>());
  }
  s.cwd = cwd->get<std::string>();
  return s;
}

struct SingleInstance::Served {
  Served(asio::any_io_executor executor, int fd, std::string socket_path, struct stat made, Handler on_start,
         SingleInstanceLimits chosen)
      : strand(asio::make_strand(executor)),
        acceptor(strand, Stream(), fd),
        place_freed(strand),
        handler(std::move(on_start)),
        limits(chosen),
        path(std::move(socket_path)),
        socket_file(made) {}

  asio::any_io_executor strand;
  Stream::acceptor acceptor;
  // Wakes the accept loop when a place is free again, or at the stop.
  asio::steady_timer place_freed;
  const Handler handler;
  const SingleInstanceLimits limits;
  const std::string path;
  const struct stat socket_file;  // which file is ours to remove at the end

  // Touched only on the strand.
  std::set<std::shared_ptr<Stream::socket>> clients;
  bool stopping = false;

  std::atomic<std::size_t> refused{0};
  std::mutex lock;
  std::condition_variable finished;
  std::size_t running = 0;  // coroutines not yet ended
};

namespace {

using Served = SingleInstance::Served;

void spawn(const std::shared_ptr<Served>& s, asio::awaitable<void> task) {
  {
    std::lock_guard guard(s->lock);
    ++s->running;
  }
  asio::co_spawn(s->strand, std::move(task), [s](std::exception_ptr e) {
    end_of_task("second start", e, {});
    std::lock_guard guard(s->lock);
    --s->running;
    s->finished.notify_all();
  });
}

asio::awaitable<void> serve_client(std::shared_ptr<Served> s, std::shared_ptr<Stream::socket> client) {
  // One deadline for the whole message: a client that sends a byte now and then is cut
  // off all the same, and the others are served meanwhile.
  asio::steady_timer deadline(s->strand, s->limits.message_deadline);
  deadline.async_wait([client](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) client->close(ignored);
  });
  boost::system::error_code ec;
  std::string line;
  auto length = co_await asio::async_read_until(*client, asio::dynamic_buffer(line, max_message + 1), '\n',
                                                asio::redirect_error(asio::use_awaitable, ec));
  std::optional<SecondStart> start;
  if (!ec) start = decode_second_start(std::string_view(line).substr(0, length - 1));
  if (start)
    co_await asio::async_write(*client, asio::buffer("ok\n", 3), asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  boost::system::error_code ignored;
  client->close(ignored);
  s->clients.erase(client);
  s->place_freed.cancel();
  if (start && !ec && !s->stopping) s->handler(std::move(*start));
}

asio::awaitable<void> accept_clients(std::shared_ptr<Served> s) {
  boost::system::error_code ec;
  while (!s->stopping) {
    if (s->clients.size() >= s->limits.max_clients) {
      // Full: the listen queue keeps the next clients until a place is free.
      s->place_freed.expires_at(asio::steady_timer::time_point::max());
      co_await s->place_freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto client = co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (s->stopping) break;
      // Out of descriptors, say: try again a little later rather than spin.
      s->place_freed.expires_after(std::chrono::milliseconds(100));
      co_await s->place_freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (!same_user(client.native_handle())) {
      // Marked once: whoever can reach the socket must not be able to grow the log.
      if (s->refused++ == 0) startlog_mark("a second start from another user was refused");
      continue;  // closed as it goes
    }
    auto shared = std::make_shared<Stream::socket>(std::move(client));
    s->clients.insert(shared);
    spawn(s, serve_client(s, shared));
  }
}

// Binds and listens on the socket path, replacing a stale socket of a copy that ended.
// Called with the decision lock held and nobody listening.
std::shared_ptr<Served> listen_on(const std::string& path, const sockaddr_un& addr, asio::any_io_executor executor,
                                  SingleInstance::Handler handler, SingleInstanceLimits limits) {
  Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return nullptr;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  ::chmod(path.c_str(), 0600);
  if (::listen(s.fd, listen_queue) != 0 || ::lstat(path.c_str(), &st) != 0) {
    ::unlink(path.c_str());
    return nullptr;
  }
  try {
    auto served = std::make_shared<Served>(executor, s.fd, path, st, std::move(handler), limits);
    s.release();
    spawn(served, accept_clients(served));
    return served;
  } catch (const std::exception&) {
    ::unlink(path.c_str());
    return nullptr;
  }
}

}  // namespace

SingleInstance::Outcome SingleInstance::start(const std::string& path, const SecondStart& self,
                                              asio::any_io_executor executor, Handler handler,
                                              std::unique_ptr<SingleInstance>& listener, SingleInstanceLimits limits) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return Outcome::unavailable;
  const auto message = encode_second_start(self);
  const auto until = Clock::now() + limits.hand_over_deadline;
  for (;;) {
    switch (try_hand_over(addr, message, until)) {
      case Reach::took_it:
        return Outcome::handed_over;
      case Reach::too_large:
        return Outcome::not_handed_over;
      case Reach::foreign:
      case Reach::failed:
        return Outcome::unavailable;
      case Reach::busy:
        break;
      case Reach::nobody_listens: {
        DecisionLock decision(path, until);
        // Under the lock, look again: another first start may have taken the socket.
        if (decision.held() && !somebody_listens(addr)) {
          auto served = listen_on(path, addr, executor, std::move(handler), limits);
          if (!served) return Outcome::unavailable;
          listener.reset(new SingleInstance(std::move(served)));
          return Outcome::listening;
        }
        break;
      }
    }
    // A copy holds the socket: keep trying to reach it, never start a second copy.
    if (Clock::now() >= until) return Outcome::not_handed_over;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SingleInstance::~SingleInstance() {
  auto s = served_;
  asio::post(s->strand, [s] {
    s->stopping = true;
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    for (const auto& client : s->clients) client->close(ignored);
    s->place_freed.cancel();
  });
  {
    std::unique_lock guard(s->lock);
    s->finished.wait(guard, [&] { return s->running == 0; });
  }
  // Only our own socket goes: a copy that starts as this one ends may have made its own.
  DecisionLock decision(s->path, Clock::now() + std::chrono::seconds(1));
  struct stat st {};
  if (::lstat(s->path.c_str(), &st) == 0 && st.st_dev == s->socket_file.st_dev && st.st_ino == s->socket_file.st_ino)
    ::unlink(s->path.c_str());
}

std::size_t SingleInstance::refused() const { return served_->refused.load(); }

}  // namespace kl
