#include "plc/hub.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <system_error>
#include <thread>

#include "platform/net/socket.hpp"
#include "plc/frame.hpp"

namespace kl {

using Clock = std::chrono::steady_clock;

struct PlcHub::Shared {
  explicit Shared(HubTiming t) : timing(t) {}
  const HubTiming timing;

  std::mutex answers_mu;
  std::map<std::uint64_t, std::optional<Bytes>> answers;
  std::condition_variable answer_signal;

  std::mutex queue_mu;
  std::deque<PlcRequest> queue;

  std::atomic<std::uint64_t> last_id{0};
  std::atomic<std::size_t> connections{0};

  // The connections' places: a connection that waits for its next frame (or is still
  // receiving one) is idle since it began to wait; one that waits for the page is not.
  struct Place {
    int fd = -1;
    bool idle = true;
    Clock::time_point since = Clock::now();
    bool cut = false;
  };
  std::mutex places_mu;
  std::list<Place> places;
  std::condition_variable place_freed;

  // Stop can be seen by a connection between its look and its wait only if the wake
  // comes under the answers lock.
  void wake_all() {
    { std::lock_guard lock(answers_mu); }
    answer_signal.notify_all();
  }
};

struct PlcHub::Run {
  std::atomic<bool> stop{false};
};

namespace {

using Shared = PlcHub::Shared;
using Run = PlcHub::Run;

// The page's answer for `id`: the bytes to write, none for nothing, or none when the
// deadline passed or the hub stopped first.
std::optional<Bytes> wait_for_answer(Shared& shared, const Run& run, std::uint64_t id) {
  const auto deadline = Clock::now() + shared.timing.answer_deadline;
  std::unique_lock lock(shared.answers_mu);
  for (;;) {
    auto it = shared.answers.find(id);
    if (it != shared.answers.end()) {
      auto answer = std::move(it->second);
      shared.answers.erase(it);
      return answer;
    }
    if (run.stop || Clock::now() >= deadline) return std::nullopt;
    shared.answer_signal.wait_until(lock, deadline);
  }
}

// Marks the connection's place idle or busy; false once it was cut for a newcomer.
bool mark(Shared& shared, std::list<Shared::Place>::iterator place, bool idle) {
  std::lock_guard lock(shared.places_mu);
  place->idle = idle;
  if (idle) place->since = Clock::now();
  return !place->cut;
}

// A newcomer finds every place taken: the connection idle longest is cut (its blocking read
// ends at once) and its place awaited for a moment. False when none is idle.
bool make_room(Shared& shared) {
  std::unique_lock lock(shared.places_mu);
  Shared::Place* oldest = nullptr;
  for (auto& p : shared.places)
    if (p.idle && !p.cut && (!oldest || p.since < oldest->since)) oldest = &p;
  if (!oldest) return false;
  oldest->cut = true;
  ::shutdown(oldest->fd, SHUT_RDWR);
  return shared.place_freed.wait_for(lock, std::chrono::seconds(1),
                                     [&] { return shared.connections.load() < PlcHub::max_connections; });
}

void serve_connection(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run, net::Socket conn,
                      std::list<Shared::Place>::iterator place) {
  (void)conn.set_nonblocking(false);
  (void)conn.set_no_delay(true);
  (void)conn.set_read_timeout(shared->timing.read_timeout);
  (void)conn.set_write_timeout(shared->timing.write_timeout);
  while (!run->stop) {
    if (!mark(*shared, place, true)) break;
    auto frame = read_modbus_frame(conn);
    if (!frame || !*frame || !mark(*shared, place, false)) break;
    const std::uint64_t id = shared->last_id.fetch_add(1) + 1;
    {
      std::lock_guard lock(shared->queue_mu);
      if (shared->queue.size() >= PlcHub::max_queued) break;
      shared->queue.push_back({id, std::move(**frame)});
    }
    auto answer = wait_for_answer(*shared, *run, id);
    if (answer && !conn.write_all(*answer).ok()) break;
  }
  conn.shutdown_both();
  // The place goes before the socket closes, so a cut never reaches a reused descriptor.
  {
    std::lock_guard lock(shared->places_mu);
    shared->places.erase(place);
    shared->connections.fetch_sub(1);
  }
  shared->place_freed.notify_all();
}

void listen_loop(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run, net::Socket listener) {
  while (!run->stop) {
    net::Socket conn;
    net::SocketAddress peer{};
    auto accepted = listener.accept(conn, peer);
    if (!accepted.ok()) {
      std::this_thread::sleep_for(accepted.timed_out() ? shared->timing.idle_pause : shared->timing.error_pause);
      continue;
    }
    if (!net::is_loopback(peer.ip) || (shared->connections.load() >= PlcHub::max_connections && !make_room(*shared))) {
      conn.shutdown_both();
      continue;
    }
    std::list<Shared::Place>::iterator place;
    {
      std::lock_guard lock(shared->places_mu);
      place = shared->places.insert(shared->places.end(), Shared::Place{conn.fd()});
      shared->connections.fetch_add(1);
    }
    try {
      std::thread(serve_connection, shared, run, std::move(conn), place).detach();
    } catch (const std::system_error&) {
      // The connection closes with the thread's arguments.
      std::lock_guard lock(shared->places_mu);
      shared->places.erase(place);
      shared->connections.fetch_sub(1);
    }
  }
}

}  // namespace

PlcHub::PlcHub(HubTiming timing) : timing_(timing), shared_(std::make_shared<Shared>(timing)) {}

PlcHub::~PlcHub() { stop(); }

Result<std::uint16_t> PlcHub::start(std::uint16_t port) {
  if (port >= 1 && port <= 1023) return fail("use a port from 1024 up (a port below needs administrator rights)");
  std::lock_guard lock(address_mu_);
  if (address_) return fail("already listening");
  auto listener = net::Socket::listen_tcp({net::IpAddress::v4({127, 0, 0, 1}), port}, 16);
  if (!listener) return fail("cannot listen on port " + std::to_string(port) + ": " + listener.error());
  if (auto st = listener->set_nonblocking(true); !st) return fail(st.error());
  auto local = listener->local_address();
  if (!local) return fail(local.error());
  auto run = std::make_shared<Run>();
  try {
    std::thread(listen_loop, shared_, run, std::move(*listener)).detach();
  } catch (const std::system_error& e) {
    return fail(net::system_text(e.code().value()));
  }
  address_ = *local;
  run_ = std::move(run);
  return local->port;
}

std::vector<PlcRequest> PlcHub::poll() {
  std::lock_guard lock(shared_->queue_mu);
  std::vector<PlcRequest> out(std::make_move_iterator(shared_->queue.begin()),
                              std::make_move_iterator(shared_->queue.end()));
  shared_->queue.clear();
  return out;
}

void PlcHub::respond(std::uint64_t id, std::optional<Bytes> bytes) {
  if (bytes && (bytes->size() < min_modbus_frame || bytes->size() > max_modbus_frame)) bytes.reset();
  {
    std::lock_guard lock(shared_->answers_mu);
    // Answers nobody takes (late, or for ids no connection waits for) go all at once.
    if (shared_->answers.size() >= max_answers) shared_->answers.clear();
    shared_->answers[id] = std::move(bytes);
  }
  shared_->answer_signal.notify_all();
}

void PlcHub::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(address_mu_);
    address_.reset();
    run = std::move(run_);
  }
  if (run) run->stop = true;
  {
    std::lock_guard lock(shared_->queue_mu);
    shared_->queue.clear();
  }
  shared_->wake_all();
}

}  // namespace kl
