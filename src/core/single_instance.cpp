#include "core/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/startlog.hpp"
#include "kl/build_config.hpp"

namespace kl {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t max_message = 1 << 20;  // a second start's arguments; more is refused
constexpr int io_timeout_ms = 5000;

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

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, io_timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Reads one line (without its line feed), bounded.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() <= max_message) {
    if (!wait_for(fd, POLLIN)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, std::size_t(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
  }
  return std::nullopt;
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
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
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

SingleInstance::Outcome SingleInstance::start(const std::string& path, const SecondStart& self, Handler handler,
                                              std::unique_ptr<SingleInstance>& listener) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return Outcome::unavailable;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return Outcome::unavailable;
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Hand over only to a copy run by this same user.
      bool ok = same_user(c) && send_all(c, encode_second_start(self));
      auto ack = ok ? read_line(c) : std::nullopt;
      ::close(c);
      if (ack && *ack == "ok") return Outcome::handed_over;
      return Outcome::unavailable;
    }
    ::close(c);
    // Nobody listens: a stale socket of a copy that ended is removed and replaced.
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Outcome::unavailable;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 16) == 0) {
      ::chmod(path.c_str(), 0600);
      listener.reset(new SingleInstance(s, path, std::move(handler)));
      return Outcome::listening;
    }
    ::close(s);
    // Another first start won the race to bind: try to hand over to it.
    ::usleep(50000);
  }
  return Outcome::unavailable;
}

SingleInstance::SingleInstance(int fd, std::string path, Handler handler)
    : fd_(fd), path_(std::move(path)), handler_(std::move(handler)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "single-instance");
    serve();
  });
}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (!same_user(c)) {
      // Marked once: whoever can reach the socket must not be able to grow the log.
      if (refused_++ == 0) startlog_mark("a second start from another user was refused");
      ::close(c);
      continue;
    }
    auto line = read_line(c);
    auto start = line ? decode_second_start(*line) : std::nullopt;
    if (start) send_all(c, "ok\n");
    ::close(c);
    if (start) handler_(std::move(*start));
  }
}

}  // namespace kl
