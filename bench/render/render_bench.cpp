// A render link against a plain Beast WebSocket pair, both in this process on 127.0.0.1 and on
// the same runtime:
//
//  - The render link: one window's node accepting, a second window's transport connected to
//    it. The connecting window sends through the send command's path one message at a time
//    (each call waits for the previous one, as the page does), the socket tasks carry the
//    messages, and the node's window keeps one receive outstanding and drains the records
//    until it has counted every message.
//  - The plain pair: a Beast client stream writes the same messages, a Beast server stream
//    reads them, both with the library's defaults but for one frame per message. Neither
//    pair turns Nagle's algorithm off, as the render link keeps it.
//
// Run: bench_render [repetitions] [1 KiB messages per run] [1 MiB messages per run] [workers]
//      (default 5 50000 500 and the machine's cores; a Release build without sanitizers)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "base/runtime.hpp"
#include "platform/command.hpp"
#include "platform/fake/fake_mdns.hpp"
#include "render/links.hpp"
#include "render/node.hpp"
#include "render/state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using kl::Bytes;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
const auto loopback = asio::ip::make_address_v4("127.0.0.1");

const std::string node_window = "app-bench-node-1";
const std::string peer_window = "app-bench-peer-1";

// BENCH_PLAIN_FRAGMENTS=1 leaves the plain client with Beast's default of cutting a message
// into frames.
const bool fragmenting_client = std::getenv("BENCH_PLAIN_FRAGMENTS") != nullptr;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "bench_render: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T wait_for(std::future<T> f, const char* what) {
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) give_up(std::string(what) + " never ended");
  return f.get();
}

// A run: how long the last message took to arrive after the first was handed over.
struct Run {
  double seconds = 0;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  double per_s() const { return double(messages) / seconds; }
  double mb_per_s() const { return double(bytes) / seconds / 1e6; }
};

// ---------------------------------------------------------------------------------------------
// The render link.

// Where a receive's answer lands; the receive has answered when it returns.
struct HeldSink final : kl::ReplySink {
  explicit HeldSink(Bytes& out, std::string& failure) : out(out), failure(failure) {}
  void json_text(std::string text) override { failure = "a receive answered " + text; }
  void bytes(Bytes b) override { out = std::move(b); }
  void error(std::string text) override { failure = "a receive failed: " + text; }
  Bytes& out;
  std::string& failure;
};

std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

class RenderLink {
 public:
  explicit RenderLink(kl::Runtime& runtime)
      : runtime_(runtime),
        mdns_(std::make_shared<kl::platform::fake::FakeMdns>()),
        nodes_(runtime.executor(), true, options(mdns_)) {
    auto port = kl::advertise_node(nodes_, node_window, "B7");
    if (!port) give_up("advertise: " + port.error());
    std::promise<kl::Result<std::uint64_t>> connected;
    auto connected_f = connected.get_future();
    asio::co_spawn(
        asio::make_strand(runtime_.executor()),
        [this, port = *port, p = std::move(connected)]() mutable -> asio::awaitable<void> {
          // Named, not a temporary in the awaited call: g++ 12 mishandles an aggregate's
          // temporary passed by value to a coroutine.
          kl::ConnectArgs args{"127.0.0.1", port};
          p.set_value(co_await kl::connect_transport(nodes_, peer_window, args));
        },
        asio::detached);
    std::promise<std::optional<std::uint64_t>> accepted;
    auto accepted_f = accepted.get_future();
    asio::co_spawn(
        asio::make_strand(runtime_.executor()),
        [this, p = std::move(accepted)]() mutable -> asio::awaitable<void> {
          p.set_value(co_await kl::accept_next(nodes_, node_window));
        },
        asio::detached);
    auto out = wait_for(std::move(connected_f), "connect");
    if (!out) give_up(out.error());
    outgoing_ = *out;
    auto in = wait_for(std::move(accepted_f), "accept");
    if (!in) give_up("no peer was admitted");
    incoming_ = *in;
  }
  ~RenderLink() {
    nodes_.on_window_destroyed(peer_window);
    nodes_.on_window_destroyed(node_window);
  }

  Run run(const Bytes& payload, std::size_t count) {
    std::promise<std::string> received;
    auto received_f = received.get_future();
    clock_type::time_point end;
    asio::co_spawn(
        asio::make_strand(runtime_.executor()),
        [&, p = std::move(received)]() mutable -> asio::awaitable<void> {
          p.set_value(co_await receive(payload.size(), count, end));
        },
        asio::detached);
    std::promise<std::string> sent;
    auto sent_f = sent.get_future();
    const auto start = clock_type::now();
    asio::co_spawn(
        asio::make_strand(runtime_.executor()),
        [&, p = std::move(sent)]() mutable -> asio::awaitable<void> {
          std::string failure;
          for (std::size_t i = 0; i < count && failure.empty(); ++i) {
            // The page's body arrives as bytes of its own with each call.
            auto status = co_await kl::send_render_message(nodes_, peer_window, outgoing_, Bytes(payload));
            if (!status) failure = "send: " + status.error();
          }
          p.set_value(failure);
        },
        asio::detached);
    if (auto failure = wait_for(std::move(sent_f), "sending"); !failure.empty()) give_up(failure);
    if (auto failure = wait_for(std::move(received_f), "receiving"); !failure.empty()) give_up(failure);
    return Run{std::chrono::duration<double>(end - start).count(), count, count * payload.size()};
  }

 private:
  static kl::RenderNodesOptions options(std::shared_ptr<kl::platform::fake::FakeMdns> mdns) {
    kl::RenderNodesOptions o;
    o.lan_addresses = [] { return std::vector<std::string>{"10.0.0.7"}; };
    o.make_responder = [mdns]() -> kl::Result<std::shared_ptr<kl::mdns::Mdns>> {
      return std::shared_ptr<kl::mdns::Mdns>(mdns);
    };
    return o;
  }

  // Receives until `count` messages of `size` bytes have come; the failure, or nothing.
  asio::awaitable<std::string> receive(std::size_t size, std::size_t count, clock_type::time_point& end) {
    std::size_t got = 0;
    while (got < count) {
      Bytes answer_bytes;
      std::string failure;
      auto answer = std::make_shared<kl::Answer>(std::make_unique<HeldSink>(answer_bytes, failure));
      co_await kl::receive_render_records(nodes_, node_window, incoming_, answer);
      if (!failure.empty()) co_return failure;
      const std::uint8_t* p = answer_bytes.data();
      const std::uint8_t* stop = p + answer_bytes.size();
      while (stop - p >= 5) {
        const auto kind = p[0];
        const auto n = read_u32(p + 1);
        p += 5;
        if (std::size_t(stop - p) < n) co_return "a record cut short";
        if (kind == 2) co_return "the link closed: " + std::string(reinterpret_cast<const char*>(p), n);
        if (kind == 1) {
          if (n != size) co_return "a message of " + std::to_string(n) + " bytes";
          ++got;
        }
        p += n;
      }
    }
    end = clock_type::now();
    co_return std::string();
  }

  kl::Runtime& runtime_;
  std::shared_ptr<kl::platform::fake::FakeMdns> mdns_;
  kl::RenderNodes nodes_;
  std::uint64_t outgoing_ = 0, incoming_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The plain pair: Beast's streams with their defaults, the client writing and the server
// reading, each a coroutine on a strand of the same runtime.

class PlainPair {
 public:
  explicit PlainPair(kl::Runtime& runtime) : runtime_(runtime) {
    tcp::acceptor acceptor(runtime_.executor(), tcp::endpoint(loopback, 0));
    const auto port = acceptor.local_endpoint().port();
    std::promise<bool> accepted;
    auto accepted_f = accepted.get_future();
    asio::co_spawn(
        server_strand_,
        [this, &acceptor, p = std::move(accepted)]() mutable -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(server_strand_, as_result);
          if (ec) {
            p.set_value(false);
            co_return;
          }
          server_ = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
          auto [aec] = co_await server_->async_accept(as_result);
          p.set_value(!aec);
        },
        asio::detached);
    std::promise<bool> connected;
    auto connected_f = connected.get_future();
    asio::co_spawn(
        client_strand_,
        [this, port, p = std::move(connected)]() mutable -> asio::awaitable<void> {
          client_ = std::make_unique<websocket::stream<beast::tcp_stream>>(client_strand_);
          auto [cec] =
              co_await beast::get_lowest_layer(*client_).async_connect(tcp::endpoint(loopback, port), as_result);
          if (cec) {
            p.set_value(false);
            co_return;
          }
          auto [hec] = co_await client_->async_handshake("127.0.0.1:" + std::to_string(port), "/", as_result);
          client_->binary(true);
          // One frame per message, as the render link writes them; Beast's own default cuts a
          // client's message into frames of its 4 KiB write buffer.
          client_->auto_fragment(fragmenting_client);
          p.set_value(!hec);
        },
        asio::detached);
    if (!wait_for(std::move(connected_f), "the plain connect")) give_up("the plain pair did not connect");
    if (!wait_for(std::move(accepted_f), "the plain accept")) give_up("the plain pair was not accepted");
  }

  Run run(const Bytes& payload, std::size_t count) {
    std::promise<std::string> received;
    auto received_f = received.get_future();
    clock_type::time_point end;
    asio::co_spawn(
        server_strand_,
        [&, p = std::move(received)]() mutable -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          for (std::size_t i = 0; i < count; ++i) {
            auto [ec, n] = co_await server_->async_read(buffer, as_result);
            if (ec) {
              p.set_value("plain read: " + ec.message());
              co_return;
            }
            if (n != payload.size()) {
              p.set_value("plain read: a message of " + std::to_string(n) + " bytes");
              co_return;
            }
            buffer.consume(n);
          }
          end = clock_type::now();
          p.set_value("");
        },
        asio::detached);
    std::promise<std::string> sent;
    auto sent_f = sent.get_future();
    const auto start = clock_type::now();
    asio::co_spawn(
        client_strand_,
        [&, p = std::move(sent)]() mutable -> asio::awaitable<void> {
          for (std::size_t i = 0; i < count; ++i) {
            auto [ec, n] = co_await client_->async_write(asio::buffer(payload), as_result);
            if (ec) {
              p.set_value("plain write: " + ec.message());
              co_return;
            }
          }
          p.set_value("");
        },
        asio::detached);
    if (auto failure = wait_for(std::move(sent_f), "plain sending"); !failure.empty()) give_up(failure);
    if (auto failure = wait_for(std::move(received_f), "plain receiving"); !failure.empty()) give_up(failure);
    return Run{std::chrono::duration<double>(end - start).count(), count, count * payload.size()};
  }

  ~PlainPair() {
    // The streams go on their own strands, where nothing else touches them by now.
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(client_strand_, [&] {
      client_.reset();
      asio::post(server_strand_, [&] {
        server_.reset();
        done.set_value();
      });
    });
    f.wait();
  }

 private:
  kl::Runtime& runtime_;
  asio::strand<asio::any_io_executor> server_strand_{asio::make_strand(runtime_.executor())};
  asio::strand<asio::any_io_executor> client_strand_{asio::make_strand(runtime_.executor())};
  std::unique_ptr<websocket::stream<beast::tcp_stream>> server_, client_;
};

// The process's resident size in KiB, from /proc.
long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t small_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50'000;
  const std::size_t large_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  // The program's own runtime has a worker per core.
  const unsigned workers = argc > 4 ? unsigned(std::atoi(argv[4])) : std::max(2u, std::thread::hardware_concurrency());

  kl::Runtime runtime(kl::RuntimeLimits{workers, 2});
  RenderLink link(runtime);
  PlainPair plain(runtime);

  struct Size {
    const char* name;
    std::size_t bytes;
    std::size_t count;
    bool by_bytes;
    double target;
  } sizes[] = {{"1 KiB", 1024, small_count, false, 0.5}, {"1 MiB", std::size_t(1) << 20, large_count, true, 0.7}};

  std::printf("Messages over 127.0.0.1, one direction, %u runtime workers, median of %d runs; plain client: %s\n",
              workers, repetitions, fragmenting_client ? "4 KiB frames" : "one frame per message");
  std::printf("%7s  %9s  %15s  %15s  %6s  %s\n", "message", "per run", "plain", "render link", "ratio", "target");
  for (const auto& s : sizes) {
    Bytes payload(s.bytes);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 131 + 7);
    std::vector<double> p, r;
    // One run of each first, uncounted: connections and heaps warm up.
    (void)plain.run(payload, std::max<std::size_t>(1, s.count / 10));
    (void)link.run(payload, std::max<std::size_t>(1, s.count / 10));
    // What the process keeps from run to run: a link should hold nothing per message carried.
    const long resident_before = resident_kib();
    for (int i = 0; i < repetitions; ++i) {
      auto a = plain.run(payload, s.count);
      auto b = link.run(payload, s.count);
      p.push_back(s.by_bytes ? a.mb_per_s() : a.per_s());
      r.push_back(s.by_bytes ? b.mb_per_s() : b.per_s());
    }
    const long resident_after = resident_kib();
    const double ratio = median(r) / median(p);
    const char* unit = s.by_bytes ? "MB/s" : "msgs/s";
    std::printf("%7s  %9zu  %8.0f %6s  %8.0f %6s  %6.2f  at least %.1f of the plain pair: %s\n", s.name, s.count,
                median(p), unit, median(r), unit, ratio, s.target, ratio >= s.target ? "met" : "missed");
    std::printf("         runs, plain:");
    for (double x : p) std::printf(" %.0f", x);
    std::printf("; render link:");
    for (double x : r) std::printf(" %.0f", x);
    std::printf("\n         resident size %ld MiB before the counted runs, %ld MiB after\n", resident_before / 1024,
                resident_after / 1024);
    std::fflush(stdout);
  }
  return 0;
}
