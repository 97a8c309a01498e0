// The live server's WebSocket side against a plain Beast WebSocket server on one thread, both on
// 127.0.0.1:
//
//  - Throughput: clients (threads of this process) keep a window of "ping" messages with a body
//    of 1 KiB or 64 KiB in flight. The live server's clients have paired with an invite code and
//    joined an open session, so every ping is sealed, opened, decoded and answered by the
//    session with a sealed "pong"; the plain server answers the same bytes with 16 bytes.
//    Both kinds of client seal every ping they send, so that the clients' share of the cores is
//    the same for both servers, and they run on cores of their own: the process's allowed CPUs
//    (as `taskset` gives them) are split in two, the first half for the servers' threads (the
//    plain server's, the live server's and its runtime's), the second for the clients'.
//  - Idle memory: 1,000 connections that opened their WebSocket and then say nothing, held by a
//    child process, while the server runs in a process of its own; the server process's
//    resident size before and after, per connection.
//  - A burst: 12 members (the live server's paired, in an open session) each send 50 edits of
//    mixed sizes at once (about 108 MB in all), and every member reads every commit; the server
//    runs in a process of its own, the members in its child. The server process's resident size
//    before, at its peak and after the burst has drained. The plain server keeps every message
//    (its log) and writes it to every connection, one buffer shared by all.
//
// Run: bench_live_net [seconds per run] [repetitions] [idle connections] [pings in flight]
//      [clients] [burst members] [burst edits each]
//      (default 3 3 1000 16 4 12 50; a Release build without sanitizers)
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "base/runtime.hpp"
#include "live/crypto/pairing.hpp"
#include "live/crypto/spake2.hpp"
#include "live/msg/envelope.hpp"
#include "live/net/sealing.hpp"
#include "live/net/server.hpp"
#include "live/session/invite_code.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = kl::live::net;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using kl::Bytes;
using namespace kl::live;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
std::size_t client_count = 4;
std::size_t window = 16;  // pings in flight per client
constexpr std::uint64_t message_max = 64 << 20;
const auto loopback = asio::ip::make_address_v4("127.0.0.1");

// ---------------------------------------------------------------------------------------------
// Cores: the servers' and the clients', halves of what the process may use. With fewer than two
// (or KL_BENCH_SHARED_CORES set) both share them all, as the bench once did.

struct Cores {
  cpu_set_t servers;
  cpu_set_t clients;
  bool split = false;
};

std::string describe(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(c);
  }
  return out;
}

Cores split_cores() {
  Cores cores;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_SET(0, &allowed);
  cores.servers = allowed;
  cores.clients = allowed;
  const int count = CPU_COUNT(&allowed);
  if (count < 2 || std::getenv("KL_BENCH_SHARED_CORES")) return cores;
  CPU_ZERO(&cores.servers);
  CPU_ZERO(&cores.clients);
  int seen = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    CPU_SET(c, seen++ < (count + 1) / 2 ? &cores.servers : &cores.clients);
  }
  cores.split = true;
  return cores;
}

const Cores& cores() {
  static const Cores split = split_cores();
  return split;
}

// The calling thread, and the threads it starts from now on, keep to these cores.
void keep_to(const cpu_set_t& set) { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }

// ---------------------------------------------------------------------------------------------
// The plain server: Beast's WebSocket stream with its defaults, one coroutine per connection
// reading a message and answering 16 bytes, on one thread.

class PlainServer {
 public:
  PlainServer() : acceptor_(io_, tcp::endpoint(loopback, 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "plain-server");
      io_.run();
    });
  }
  ~PlainServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(as_result);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.read_message_max(message_max);
    auto [aec] = co_await ws.async_accept(as_result);
    if (aec) co_return;
    ws.binary(true);
    static const std::array<std::uint8_t, 16> answer{};
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, as_result);
      if (rec) co_return;
      buffer.consume(n);
      auto [wec, m] = co_await ws.async_write(asio::buffer(answer), as_result);
      if (wec) co_return;
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The live server with its host window on the local transport: an open session (persons join
// without the host's approval) and one multi-use invite code.

LiveMessage with_pairs(std::string kind, std::vector<std::pair<std::string, Value>> pairs) {
  auto m = new_message(std::move(kind));
  m.b = body_from_pairs(pairs);
  return m;
}

Value hello_body(std::string_view role) {
  return body_from_pairs({{"v", Value::unsigned_int(1)},
                          {"app", Value("bench")},
                          {"schema", Value::unsigned_int(1)},
                          {"role", Value(role)},
                          {"name", Value("bench")}});
}

class LiveHost {
 public:
  explicit LiveHost(net::LiveNetLimits limits) {
    net::LiveServerStart start;
    start.config.app = "bench";
    start.config.open = true;
    start.config.default_people_limit = 100'000;
    start.limits = limits;
    start.bind = tcp::endpoint(loopback, 0);
    start.runtime = &runtime_;
    auto started = net::start_live_server_thread(std::move(start));
    if (!started) {
      std::fprintf(stderr, "live server: %s\n", started.error().c_str());
      std::exit(1);
    }
    handle_.emplace(std::move(*started));
    auto host = net::open_local_peer(*handle_);
    std::promise<std::string> code_text;
    auto code_seen = code_text.get_future();
    // The host window's messages are read (and dropped) all along, so its channel stays short.
    drain_ = std::thread([messages = std::move(host.messages), code = std::move(code_text)]() mutable {
      asio::io_context io(1);
      asio::co_spawn(
          io,
          [](net::QueueReceiver<PeerItem> messages, std::promise<std::string> code) -> asio::awaitable<void> {
            bool told = false;
            while (auto item = co_await messages.recv()) {
              auto* frame = std::get_if<OutFrame>(&*item);
              if (told || !frame) continue;
              auto e = decode_envelope(*frame->bytes);
              if (e && e->t == "code") {
                code.set_value(std::string(msg_get_str(e->b, "code").value_or("")));
                told = true;
              }
            }
            if (!told) code.set_value("");
          }(std::move(messages), std::move(code)),
          asio::detached);
      io.run();
    });
    auto hello = new_message("hello");
    hello.b = hello_body("host");
    net::send_local_message(handle_->inbox, host.conn, encode_envelope(hello));
    net::send_local_message(handle_->inbox, host.conn, encode_envelope(new_message("invite")));
    auto parsed = parse_code(code_seen.get());
    if (!parsed) {
      std::fprintf(stderr, "live server: no invite code\n");
      std::exit(1);
    }
    code_ = *parsed;
  }
  ~LiveHost() {
    net::stop_live_server(*handle_);
    drain_.join();
    // The server's thread may still hand work to the runtime until it has ended.
    net::stop_live_servers();
  }
  std::uint16_t port() const { return handle_->port(); }
  const InviteCode& code() const { return code_; }

 private:
  // As the program's own: a worker per core, where the server opens large frames.
  kl::Runtime runtime_{std::max(2u, std::thread::hardware_concurrency()), 16};
  std::optional<net::LiveServerHandle> handle_;
  std::thread drain_;
  InviteCode code_;
};

// ---------------------------------------------------------------------------------------------
// Clients: blocking Beast WebSocket streams, one thread each while measuring.

using SyncWs = websocket::stream<tcp::socket>;

// `source` picks this side's loopback address.
std::unique_ptr<SyncWs> open_ws(asio::io_context& io, std::uint16_t port,
                                asio::ip::address_v4 source = asio::ip::address_v4::any()) {
  auto ws = std::make_unique<SyncWs>(io);
  ws->next_layer().open(tcp::v4());
  ws->next_layer().bind(tcp::endpoint(source, 0));
  ws->next_layer().connect(tcp::endpoint(loopback, port));
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->read_message_max(message_max);
  ws->auto_fragment(false);
  ws->handshake("127.0.0.1:" + std::to_string(port), "/live");
  ws->binary(true);
  return ws;
}

Bytes read_bytes(SyncWs& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  ws.read(buffer);
  auto data = buffer.cdata();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  return Bytes(p, p + data.size());
}

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "live client: %s\n", what);
  std::exit(1);
}

// The value `m` of a pairing message.
Bytes pake_value(const Envelope& e) {
  if (auto m = msg_get(e.b, "m"); m && e.t == "pake") {
    if (auto bytes = m->as_binary()) return Bytes(bytes->begin(), bytes->end());
  }
  give_up("a pairing message without its value");
}

// A joiner of the live session: paired with the invite code, then in as an editor.
struct LiveJoiner {
  std::unique_ptr<SyncWs> ws;
  FrameKeys keys;
  beast::flat_buffer buffer;

  void send_plain(const LiveMessage& m) { ws->write(asio::buffer(encode_envelope(m))); }
  void send_sealed(ByteView plaintext) {
    auto sealed = seal_frame(keys.sending, FrameKind::data, plaintext);
    if (!sealed) give_up("sealing failed");
    ws->write(asio::buffer(sealed.value()));
  }
  Envelope read_plain() {
    auto e = decode_envelope(read_bytes(*ws, buffer));
    if (!e) give_up("a frame that is no envelope");
    return std::move(*e);
  }
  // The next envelope from the host; key advances are followed on the way.
  Envelope read_sealed() {
    for (;;) {
      auto opened = open_host_frame(keys, read_bytes(*ws, buffer));
      if (!opened) give_up("a host frame that does not open");
      if (opened.value().kind != FrameKind::data) continue;
      auto e = decode_envelope(opened.value().plaintext);
      if (!e) give_up("a sealed frame that is no envelope");
      return std::move(*e);
    }
  }
};

// Each joiner comes from a loopback address of its own (127.0.1.1, 127.0.1.2, …): the session
// lets one address start only a few pairings at a time.
asio::ip::address_v4 next_joiner_address() {
  static std::uint32_t joined = 0;
  const auto n = joined++;
  return asio::ip::address_v4((127u << 24) | ((1 + n / 250) << 8) | (1 + n % 250));
}

LiveJoiner join_live(asio::io_context& io, std::uint16_t port, const InviteCode& code) {
  LiveJoiner j;
  j.ws = open_ws(io, port, next_joiner_address());
  const auto context = "lan:" + code.tag;
  auto id_a = joiner_identity(context);
  auto id_b = host_identity(context);
  auto side = Spake2::start(SpakeSide::a, as_bytes(code.secret), id_a, id_b, system_random());
  if (!side) give_up("no SPAKE2 side");
  const auto& mine = side->message();
  j.send_plain(with_pairs("pake", {{"kid", Value(code.tag)}, {"m", Value(Bytes(mine.begin(), mine.end()))}}));
  auto theirs = pake_value(j.read_plain());
  auto shared = side->finish(theirs);
  if (!shared) give_up("the host's SPAKE2 message");
  auto confirm = spake_confirm(*shared, PairingSide::joiner, mine, theirs);
  j.send_plain(with_pairs("pake", {{"m", Value(Bytes(confirm.begin(), confirm.end()))}}));
  auto host_confirm = pake_value(j.read_plain());
  auto expected = spake_confirm(*shared, PairingSide::host, mine, theirs);
  if (!equal_in_constant_time(host_confirm, expected)) give_up("the host's confirmation");
  j.keys = joiner_frame_keys(*shared);
  auto hello = new_message("hello");
  hello.b = hello_body("editor");
  j.send_sealed(encode_envelope(hello));
  for (;;) {
    auto e = j.read_sealed();
    if (e.t == "welcome") break;
    if (e.t == "deny") give_up("denied");
  }
  return j;
}

// One measured run: every client keeps `window` pings in flight until the deadline; the answers
// that arrive before it are counted. Each client then takes the answers still owed.
enum class Target { plain, live };

struct RunResult {
  double frames_per_s = 0;
  double mib_per_s = 0;
  // CPU time per answered ping: the server's threads' and the clients'.
  double server_us = 0;
  double thread_us = 0;  // the live server's own thread's share (the plain server has only that)
  double client_us = 0;
};

// The CPU time the threads of this process with one of these names have run so far, in
// nanoseconds (the scheduler's own count, /proc/self/task/<id>/schedstat): what a server cost,
// whatever else the machine was doing meanwhile.
std::uint64_t cpu_ns_of(std::initializer_list<std::string_view> names) {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    schedstat >> ns;
    total += ns;
  }
  return total;
}

// The live server's thread and the runtime's workers, where it opens large frames.
std::uint64_t server_cpu_ns(bool live) {
  return live ? cpu_ns_of({"kl-live", "async-worker"}) : cpu_ns_of({"plain-server"});
}

std::uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::uint64_t(t.tv_sec) * 1'000'000'000u + std::uint64_t(t.tv_nsec);
}

RunResult run(Target target, std::uint16_t port, const InviteCode* code, std::size_t body, double seconds) {
  asio::io_context io(1);
  auto ping = new_message("ping");
  ping.n = 1;
  ping.b = Value(Bytes(body, 0x5a));
  const Bytes plaintext = encode_envelope(ping);
  std::vector<LiveJoiner> live;
  std::vector<std::unique_ptr<SyncWs>> plain;
  // The plain server gets sealed pings of the same size, sealed one by one as the live
  // server's clients seal theirs (it never looks inside).
  std::vector<KeyHalf> plain_halves(client_count);
  if (target == Target::plain) {
    for (auto& half : plain_halves) half.direction = joiner_direction;
    for (std::size_t i = 0; i < client_count; ++i) plain.push_back(open_ws(io, port));
  } else {
    for (std::size_t i = 0; i < client_count; ++i) live.push_back(join_live(io, port, *code));
  }
  const std::size_t frame_size = plaintext.size() + sealed_frame_min;

  std::atomic<bool> go{false};
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::size_t> counted(client_count, 0);
  // Every answer read, those owed after the deadline too, against the CPU time spent.
  std::vector<std::size_t> answers(client_count, 0);
  std::atomic<std::uint64_t> client_ns{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < client_count; ++i) {
    threads.emplace_back([&, i] {
      keep_to(cores().clients);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const auto started = thread_cpu_ns();
      auto send = [&] {
        if (target == Target::plain) {
          auto sealed = seal_frame(plain_halves[i], FrameKind::data, plaintext);
          if (!sealed) give_up("sealing failed");
          plain[i]->write(asio::buffer(sealed.value()));
        } else {
          live[i].send_sealed(plaintext);
        }
      };
      // True for an answer to a ping; the live session's own pings and news are read past.
      beast::flat_buffer buffer;
      auto answered = [&] {
        if (target == Target::plain) {
          buffer.clear();
          plain[i]->read(buffer);
          return true;
        }
        return live[i].read_sealed().t == "pong";
      };
      std::size_t in_flight = 0;
      for (; in_flight < window; ++in_flight) send();
      bool sending = true;
      while (in_flight > 0) {
        if (!answered()) continue;
        --in_flight;
        ++answers[i];
        if (!sending) continue;
        if (std::chrono::steady_clock::now() >= deadline) {
          sending = false;
          continue;
        }
        ++counted[i];
        send();
        ++in_flight;
      }
      client_ns += thread_cpu_ns() - started;
    });
  }
  const auto server_started = server_cpu_ns(target == Target::live);
  const auto thread_started = cpu_ns_of({"kl-live"});
  auto start = std::chrono::steady_clock::now();
  deadline =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  const auto server_ns = server_cpu_ns(target == Target::live) - server_started;
  const auto thread_ns = cpu_ns_of({"kl-live"}) - thread_started;
  for (auto& j : live) {
    j.send_sealed(encode_envelope(new_message("bye")));
    error_code ignored;
    j.ws->next_layer().close(ignored);
  }
  for (auto& ws : plain) {
    error_code ignored;
    ws->next_layer().close(ignored);
  }
  std::size_t total = 0;
  for (auto c : counted) total += c;
  RunResult r;
  r.frames_per_s = double(total) / seconds;
  r.mib_per_s = r.frames_per_s * double(frame_size) / (1024.0 * 1024.0);
  std::size_t answered = 0;
  for (auto a : answers) answered += a;
  r.server_us = double(server_ns) / 1000.0 / double(std::max<std::size_t>(answered, 1));
  r.thread_us =
      double(target == Target::live ? thread_ns : server_ns) / 1000.0 / double(std::max<std::size_t>(answered, 1));
  r.client_us = double(client_ns.load()) / 1000.0 / double(std::max<std::size_t>(answered, 1));
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double best(std::vector<double> v) { return *std::max_element(v.begin(), v.end()); }
double least(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

// ---------------------------------------------------------------------------------------------
// Idle connections: the server in a process of its own (this program started again), the
// clients in its child.

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Child {
  pid_t pid = 0;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
};

Child spawn_self(std::vector<std::string> args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  static const std::string self = "/proc/self/exe";
  std::vector<char*> argv{const_cast<char*>(self.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return {};
  }
  c.to = in[1];
  c.from = out[0];
  return c;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

bool finish(Child& c, std::string* rest = nullptr) {
  close(c.to);
  if (rest) {
    char buf[256];
    for (ssize_t n; (n = read(c.from, buf, sizeof buf)) > 0;) rest->append(buf, std::size_t(n));
  }
  close(c.from);
  int status = 0;
  waitpid(c.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct IdleCounts {
  std::size_t wanted = 0;
  std::atomic<std::size_t> opened{0}, failed{0}, closed{0};
};

asio::awaitable<void> idle_connection(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port,
                                      IdleCounts& counts) {
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(loopback, port), as_result);
  if (!ec) std::tie(ec) = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/live", as_result);
  ++(ec ? counts.failed : counts.opened);
  if (counts.opened + counts.failed == counts.wanted) {
    std::printf("up %zu\n", counts.opened.load());
    std::fflush(stdout);
  }
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, as_result);
    if (rec) break;
    buffer.consume(n);
  }
  ++counts.closed;
}

// The clients' side: `count` WebSockets opened at once; "up <opened>" once every one has opened
// or failed; then, for each "check" line, "open <still open>"; the end of its input ends it.
int idle_clients(std::uint16_t port, std::size_t count) {
  asio::io_context io(1);
  IdleCounts counts;
  counts.wanted = count;
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> conns;
  for (std::size_t i = 0; i < count; ++i) {
    conns.push_back(std::make_unique<websocket::stream<beast::tcp_stream>>(io));
    asio::co_spawn(io, idle_connection(*conns.back(), port, counts), asio::detached);
  }
  std::thread runner([&] { io.run(); });
  runner.detach();
  while (read_line(0) == "check") {
    std::printf("open %zu\n", counts.opened - counts.closed);
    std::fflush(stdout);
  }
  // The connections go with the process.
  _exit(0);
}

// The server's side: prints "<resident KiB before> <after> <connections still open>".
int idle_server(bool live, std::size_t count) {
  std::optional<PlainServer> plain;
  std::optional<LiveHost> host;
  std::uint16_t port = 0;
  if (live) {
    net::LiveNetLimits limits;
    limits.max_connections = count + 64;
    limits.max_per_address = count + 64;
    limits.max_heads = count + 64;
    limits.max_heads_per_address = count + 64;
    host.emplace(limits);
    port = host->port();
  } else {
    plain.emplace();
    port = plain->port();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = resident_kib();
  auto child = spawn_self({"--idle-clients", std::to_string(port), std::to_string(count)});
  if (child.pid == 0) return 1;
  auto up = read_line(child.from);
  // The server takes in the last connections (and, live, registers them with the session).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = resident_kib();
  (void)!write(child.to, "check\n", 6);
  auto open = read_line(child.from);
  finish(child);
  std::size_t up_n = 0, open_n = 0;
  if (std::sscanf(up.c_str(), "up %zu", &up_n) != 1 || std::sscanf(open.c_str(), "open %zu", &open_n) != 1) return 1;
  std::printf("%ld %ld %zu %zu\n", before, after, up_n, open_n);
  return 0;
}

struct IdleResult {
  long before = 0, after = 0;
  std::size_t up = 0, open = 0;
  bool ok = false;
  double per_conn_kib(std::size_t count) const { return double(after - before) / double(count); }
};

IdleResult measure_idle(bool live, std::size_t count) {
  auto child = spawn_self({"--idle-server", live ? "live" : "plain", std::to_string(count)});
  IdleResult r;
  if (child.pid == 0) return r;
  std::string out;
  bool exited = finish(child, &out);
  r.ok = exited && std::sscanf(out.c_str(), "%ld %ld %zu %zu", &r.before, &r.after, &r.up, &r.open) == 4;
  return r;
}

// ---------------------------------------------------------------------------------------------
// A burst: members that send edits of mixed sizes at once and read every commit, against the
// server in a process of its own.

// The plain server of the burst: every message it reads is kept (its log) and written to every
// connection, one buffer shared by all, each connection's writes in turn; on one thread.
class PlainBroadcast {
 public:
  PlainBroadcast() : acceptor_(io_, tcp::endpoint(loopback, 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "plain-server");
      io_.run();
    });
  }
  ~PlainBroadcast() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn {
    explicit Conn(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::shared_ptr<const Bytes>> out;
    bool writing = false;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(as_result);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::make_shared<Conn>(std::move(socket))), asio::detached);
    }
  }
  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    error_code ignored;
    beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ignored);
    c->ws.read_message_max(message_max);
    auto [aec] = co_await c->ws.async_accept(as_result);
    if (aec) co_return;
    c->ws.binary(true);
    conns_.push_back(c);
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await c->ws.async_read(buffer, as_result);
      if (rec) break;
      auto data = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      auto message = std::make_shared<const Bytes>(p, p + data.size());
      buffer.consume(n);
      log_.push_back(message);
      for (auto& other : conns_) {
        other->out.push_back(message);
        if (other->writing) continue;
        other->writing = true;
        asio::co_spawn(io_, write_out(other), asio::detached);
      }
    }
    std::erase(conns_, c);
  }
  static asio::awaitable<void> write_out(std::shared_ptr<Conn> c) {
    while (!c->out.empty()) {
      auto message = c->out.front();
      c->out.pop_front();
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(*message), as_result);
      if (ec) break;
    }
    c->writing = false;
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::shared_ptr<const Bytes>> log_;
  std::thread thread_;
};

// The edits' `ops` take these sizes in turn: about 180 KB each on average.
constexpr std::array<std::size_t, 5> burst_sizes{1000, 60000, 250000, 500000, 90000};

Bytes burst_edit(std::size_t member, std::size_t n) {
  auto edit = new_message("edit");
  edit.n = n;
  edit.b = body_from_pairs({{"label", Value("edit " + std::to_string(member) + "." + std::to_string(n))},
                            {"touched", Value(ValueArray{})},
                            {"ops", Value(Bytes(burst_sizes[n % burst_sizes.size()], std::uint8_t(n)))}});
  return encode_envelope(edit);
}

struct BurstMember {
  std::optional<LiveJoiner> live;
  std::unique_ptr<SyncWs> plain;
  KeyHalf plain_half;
  std::size_t commits = 0;
  bool done = false;

  SyncWs& ws() { return live ? *live->ws : *plain; }
  Bytes sealed(ByteView plaintext) {
    auto sealed = seal_frame(live ? live->keys.sending : plain_half, FrameKind::data, plaintext);
    if (!sealed) give_up("sealing failed");
    return std::move(sealed.value());
  }
};

// Sends the member's edits, then a pong a second (the session drops a member silent for 6 s)
// until it has read every commit.
asio::awaitable<void> burst_writer(BurstMember& m, std::size_t member, std::size_t edits) {
  for (std::size_t n = 1; n <= edits; ++n) {
    auto frame = m.sealed(burst_edit(member, n));
    auto [ec, w] = co_await m.ws().async_write(asio::buffer(frame), as_result);
    if (ec) give_up("an edit could not be sent");
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!m.done && m.live) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(as_result);
    if (m.done) break;
    auto pong = m.sealed(encode_envelope(new_message("pong")));
    auto [ec, w] = co_await m.ws().async_write(asio::buffer(pong), as_result);
    if (ec) give_up("a pong could not be sent");
  }
}

// Reads until `expected` commits (the plain server's: messages) have come.
asio::awaitable<void> burst_reader(BurstMember& m, std::size_t expected) {
  beast::flat_buffer buffer;
  while (m.commits < expected) {
    buffer.clear();
    auto [ec, n] = co_await m.ws().async_read(buffer, as_result);
    if (ec) {
      std::fprintf(stderr, "live client: %s after %zu of %zu commits\n", ec.message().c_str(), m.commits, expected);
      give_up("a member's connection ended during the burst");
    }
    if (!m.live) {
      ++m.commits;
      continue;
    }
    auto data = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    auto opened = open_host_frame(m.live->keys, Bytes(p, p + data.size()));
    if (!opened) give_up("a host frame that does not open");
    if (opened.value().kind != FrameKind::data) continue;
    auto e = decode_envelope(opened.value().plaintext);
    if (e && e->t == "commit") ++m.commits;
  }
  m.done = true;
}

// The members' side: `members` join (paired with `code` for the live server, which `port`
// serves), each sends `edits` edits at once and reads every commit; "done <bytes of ops sent>"
// once all have.
int burst_members(std::uint16_t port, const std::string& code_text, std::size_t members, std::size_t edits) {
  asio::io_context io;
  auto code = parse_code(code_text);
  std::vector<std::unique_ptr<BurstMember>> all;
  for (std::size_t i = 0; i < members; ++i) {
    auto m = std::make_unique<BurstMember>();
    if (code) {
      m->live.emplace(join_live(io, port, *code));
    } else {
      m->plain = open_ws(io, port);
      m->plain_half.direction = joiner_direction;
    }
    all.push_back(std::move(m));
  }
  std::size_t ops = 0;
  for (std::size_t n = 1; n <= edits; ++n) ops += burst_sizes[n % burst_sizes.size()];
  // A member's reader and writer share its stream: a strand each, and the members' opening of
  // every sealed commit spread over a few threads (one alone falls behind, and the server cuts a
  // member whose backlog passes its bound).
  for (std::size_t i = 0; i < members; ++i) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, burst_reader(*all[i], members * edits), asio::detached);
    asio::co_spawn(strand, burst_writer(*all[i], i, edits), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  std::printf("done %zu\n", ops * members);
  std::fflush(stdout);
  // The connections go with the process.
  _exit(0);
}

long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

// The server's side: prints "<resident KiB before> <peak> <after the drain> <bytes of ops sent>".
int burst_server(bool live, std::size_t members, std::size_t edits) {
  std::optional<PlainBroadcast> plain;
  std::optional<LiveHost> host;
  std::uint16_t port = 0;
  std::string code = "-";
  if (live) {
    // The members open every sealed commit on a few threads and fall behind the server: each
    // may hold the whole burst (50 × 12 commits of about 180 KB) rather than be cut at 64 MiB.
    net::LiveNetLimits limits;
    limits.peer_backlog_bytes = std::size_t(256) << 20;
    host.emplace(limits);
    port = host->port();
    code = host->code().tag + host->code().secret;
  } else {
    plain.emplace();
    port = plain->port();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = resident_kib();
  auto child =
      spawn_self({"--burst-members", std::to_string(port), code, std::to_string(members), std::to_string(edits)});
  if (child.pid == 0) return 1;
  auto done = read_line(child.from);
  finish(child);
  // The members have read everything; the server lets go of what it can.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = resident_kib();
  std::size_t ops = 0;
  if (std::sscanf(done.c_str(), "done %zu", &ops) != 1) return 1;
  std::printf("%ld %ld %ld %zu\n", before, status_kib("VmHWM:"), after, ops);
  return 0;
}

struct BurstResult {
  long before = 0, peak = 0, after = 0;
  std::size_t ops = 0;
  bool ok = false;
};

BurstResult measure_burst(bool live, std::size_t members, std::size_t edits) {
  auto child = spawn_self({"--burst-server", live ? "live" : "plain", std::to_string(members), std::to_string(edits)});
  BurstResult r;
  if (child.pid == 0) return r;
  std::string out;
  bool exited = finish(child, &out);
  r.ok = exited && std::sscanf(out.c_str(), "%ld %ld %ld %zu", &r.before, &r.peak, &r.after, &r.ops) == 4;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--burst-members") == 0)
    return burst_members(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], std::strtoull(argv[4], nullptr, 10),
                         std::strtoull(argv[5], nullptr, 10));
  if (argc == 5 && std::strcmp(argv[1], "--burst-server") == 0)
    return burst_server(std::strcmp(argv[2], "live") == 0, std::strtoull(argv[3], nullptr, 10),
                        std::strtoull(argv[4], nullptr, 10));
  if (argc == 4 && std::strcmp(argv[1], "--idle-clients") == 0)
    return idle_clients(static_cast<std::uint16_t>(std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10));
  if (argc == 4 && std::strcmp(argv[1], "--idle-server") == 0)
    return idle_server(std::strcmp(argv[2], "live") == 0, std::strtoull(argv[3], nullptr, 10));
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t idle_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  if (argc > 4) window = std::strtoull(argv[4], nullptr, 10);
  if (argc > 5) client_count = std::strtoull(argv[5], nullptr, 10);
  const std::size_t burst_members_n = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 12;
  const std::size_t burst_edits = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 50;

  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::printf(
      "Pings over loopback: %zu clients, %zu in flight each, %.1f s per run, best and median of %d runs; "
      "heap: %s\n",
      client_count, window, seconds, repetitions, tunables ? tunables : "glibc's default");
  std::printf("Cores: servers %s, clients %s%s\n", describe(cores().servers).c_str(), describe(cores().clients).c_str(),
              cores().split ? "" : " (shared)");
  keep_to(cores().servers);
  {
    PlainServer plain;
    LiveHost live(net::LiveNetLimits{});
    std::printf("%8s  %6s  %14s  %14s  %12s  %12s  %6s  %s\n", "body", "of", "plain frames/s", "live frames/s",
                "plain MiB/s", "live MiB/s", "ratio", "target");
    struct Size {
      std::size_t body;
      const char* name;
      bool by_bytes;
      double target;
    } sizes[] = {{1024, "1 KiB", false, 0.8}, {64 * 1024, "64 KiB", true, 0.6}};
    struct Costs {
      const char* name;
      std::vector<double> plain_server, live_server, live_thread, plain_client, live_client;
    };
    std::vector<Costs> costs;
    // KL_BENCH_BODY=1 or =64 measures that size alone (for a profiler).
    const char* only = std::getenv("KL_BENCH_BODY");
    const bool burst_only = std::getenv("KL_BENCH_BURST") != nullptr;
    for (auto& s : sizes) {
      if (burst_only) break;
      if (only && std::strtoull(only, nullptr, 10) * 1024 != s.body) continue;
      std::vector<double> pf, lf, pm, lm, ps, ls, lt, pc, lc;
      for (int r = 0; r < repetitions; ++r) {
        auto p = run(Target::plain, plain.port(), nullptr, s.body, seconds);
        auto l = run(Target::live, live.port(), &live.code(), s.body, seconds);
        pf.push_back(p.frames_per_s);
        pm.push_back(p.mib_per_s);
        lf.push_back(l.frames_per_s);
        lm.push_back(l.mib_per_s);
        ps.push_back(p.server_us);
        ls.push_back(l.server_us);
        lt.push_back(l.thread_us);
        pc.push_back(p.client_us);
        lc.push_back(l.client_us);
      }
      costs.push_back({s.name, ps, ls, lt, pc, lc});
      // The target is judged on the best runs: what each server reaches when the machine's other
      // work leaves it alone.
      for (auto [of, pick] : {std::pair{"best", &best}, std::pair{"median", &median}}) {
        const double ratio = s.by_bytes ? pick(lm) / pick(pm) : pick(lf) / pick(pf);
        const bool judged = pick == &best;
        std::printf("%8s  %6s  %14.0f  %14.0f  %12.1f  %12.1f  %6.2f  %s%.1f of the plain %s%s%s\n", s.name, of,
                    pick(pf), pick(lf), pick(pm), pick(lm), ratio, "at least ", s.target,
                    s.by_bytes ? "MiB/s" : "frames/s", judged ? ": " : "",
                    judged ? (ratio >= s.target ? "met" : "missed") : "");
      }
      std::fflush(stdout);
    }
    // What each server's threads spent per answered ping, wherever they ran and however long they
    // waited for a core: plain / live is the share of the plain server's rate that the live one
    // reaches when both are bound by their own CPU time.
    std::printf("\nCPU time per answered ping, microseconds (least and median of the runs)\n");
    std::printf("%8s  %6s  %12s  %12s  %12s  %12s  %12s\n", "body", "of", "plain server", "live server", "plain / live",
                "plain client", "live client");
    for (auto& c : costs) {
      for (auto [of, pick] : {std::pair{"least", &least}, std::pair{"median", &median}}) {
        std::printf("%8s  %6s  %12.2f  %12.2f  %12.2f  %12.2f  %12.2f  %12.2f\n", c.name, of, pick(c.plain_server),
                    pick(c.live_server), pick(c.plain_server) / pick(c.live_server), pick(c.live_thread),
                    pick(c.plain_client), pick(c.live_client));
      }
    }
  }

  if (burst_members_n > 0) {
    std::printf("\nA burst: %zu members, %zu edits each, every commit to every member (members in another process)\n",
                burst_members_n, burst_edits);
    std::printf("%6s  %14s  %14s  %14s  %14s\n", "server", "ops sent MB", "RSS before MiB", "RSS peak MiB",
                "drained MiB");
    for (bool live : {false, true}) {
      auto r = measure_burst(live, burst_members_n, burst_edits);
      if (!r.ok) {
        std::printf("%6s  failed\n", live ? "live" : "plain");
        continue;
      }
      std::printf("%6s  %14.1f  %14.1f  %14.1f  %14.1f\n", live ? "live" : "plain", double(r.ops) / 1e6,
                  double(r.before) / 1024.0, double(r.peak) / 1024.0, double(r.after) / 1024.0);
    }
    std::fflush(stdout);
    if (std::getenv("KL_BENCH_BURST")) return 0;
  }

  std::printf("\n%zu idle WebSocket connections (clients in another process)\n", idle_count);
  std::printf("%6s  %14s  %13s  %8s  %6s  %16s\n", "server", "RSS before KiB", "RSS after KiB", "opened", "open",
              "KiB / connection");
  auto plain_idle = measure_idle(false, idle_count);
  auto live_idle = measure_idle(true, idle_count);
  for (auto* r : {&plain_idle, &live_idle}) {
    const char* name = r == &plain_idle ? "plain" : "live";
    if (!r->ok) {
      std::printf("%6s  failed\n", name);
      continue;
    }
    std::printf("%6s  %14ld  %13ld  %8zu  %6zu  %16.1f\n", name, r->before, r->after, r->up, r->open,
                r->per_conn_kib(idle_count));
  }
  if (plain_idle.ok && live_idle.ok) {
    const double ratio = live_idle.per_conn_kib(idle_count) / plain_idle.per_conn_kib(idle_count);
    std::printf("growth per connection, live / plain: %.2f; target at most 1.5: %s\n", ratio,
                ratio <= 1.5 ? "met" : "missed");
  }
  return 0;
}
