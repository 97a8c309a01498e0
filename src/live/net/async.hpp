#pragma once
// The live server's async pieces, for coroutines on Boost.Asio executors, safe to feed from any
// thread: queues that close when their last sender goes (optionally weighed in bytes, so a
// producer can wait for room), one-shot replies, watched values, a lock a coroutine may hold
// across a long wait, and a ticker that skips missed ticks.
//
// Every wait is cancellable (the losing side of `a || b` ends at once with operation_aborted;
// on a pool of threads such a race runs on a strand, as Asio's cancellation asks) and is woken through its own
// executor, never run on the waking thread. A wait whose execution context is destroyed first is dropped with that
// context, so a sender on another thread never touches a dead context.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kl::live::net {

// An awaited operation gives its error code and results instead of throwing.
inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

namespace detail {

struct Ticket;

// Per execution context: the waits parked on it, destroyed when the context shuts down so that
// none is posted to it afterwards.
class ParkedWaits : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline boost::asio::execution_context::id id;
  explicit ParkedWaits(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
  void park(const std::shared_ptr<Ticket>& ticket);
  void unpark(Ticket* ticket);
  bool shut() {
    std::lock_guard guard(lock_);
    return shut_;
  }

 private:
  void shutdown() override;
  std::mutex lock_;
  std::set<std::shared_ptr<Ticket>> parked_;
  bool shut_ = false;
};

struct HandlerBase {
  virtual ~HandlerBase() = default;
  virtual void post(boost::system::error_code ec) = 0;
};

// One coroutine's wait for one wake-up. A wake before the wait begins is kept, so a waiter
// registers its ticket under its owner's lock and waits after releasing it.
struct Ticket : std::enable_shared_from_this<Ticket> {
  std::mutex lock;
  bool fired = false;
  bool cancelled = false;
  std::unique_ptr<HandlerBase> handler;
  ParkedWaits* parked_on = nullptr;

  // False when the wait was cancelled first (its owner then looks for another waiter).
  bool fire() {
    std::unique_ptr<HandlerBase> h;
    ParkedWaits* service = nullptr;
    {
      std::lock_guard guard(lock);
      if (cancelled || fired) return !cancelled;
      fired = true;
      h = std::move(handler);
      service = parked_on;
      parked_on = nullptr;
      if (h) h->post({});
    }
    if (service) service->unpark(this);
    return true;
  }

  bool was_cancelled() {
    std::lock_guard guard(lock);
    return cancelled;
  }

  template <class Token = const boost::asio::use_awaitable_t<>&>
  auto wait(Token&& token = boost::asio::use_awaitable) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->start(std::move(handler)); }, token);
  }

  // Called by the context's shutdown: the handler goes with the context.
  std::unique_ptr<HandlerBase> abandon() {
    std::lock_guard guard(lock);
    cancelled = true;
    parked_on = nullptr;
    return std::move(handler);
  }

 private:
  template <class Handler>
  struct Held final : HandlerBase {
    explicit Held(Handler h) : handler(std::move(h)) {}
    void post(boost::system::error_code ec) override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };

  template <class Handler>
  void start(Handler handler) {
    // Once the handler is stored, another thread may complete the wait and the waiter drop its
    // ticket while this call is still on its way out.
    auto keep = shared_from_this();
    auto executor = boost::asio::get_associated_executor(handler);
    auto& service =
        boost::asio::use_service<ParkedWaits>(boost::asio::query(executor, boost::asio::execution::context));
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock guard(lock);
    if (fired || cancelled) {
      auto ec =
          cancelled ? boost::system::error_code(boost::asio::error::operation_aborted) : boost::system::error_code();
      Held<Handler>(std::move(handler)).post(ec);
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    this->handler = std::make_unique<Held<Handler>>(std::move(handler));
    parked_on = &service;
    guard.unlock();
    service.park(keep);
  }

  void cancel() {
    ParkedWaits* service = nullptr;
    {
      std::lock_guard guard(lock);
      if (fired || cancelled || !handler) return;
      cancelled = true;
      handler->post(boost::asio::error::operation_aborted);
      handler.reset();
      service = parked_on;
      parked_on = nullptr;
    }
    if (service) service->unpark(this);
  }
};

inline void ParkedWaits::park(const std::shared_ptr<Ticket>& ticket) {
  std::unique_lock guard(lock_);
  if (shut_) {
    guard.unlock();
    auto dropped = ticket->abandon();
    return;
  }
  // The ticket may have fired between its registration and here; then it unparks nothing.
  std::lock_guard ticket_guard(ticket->lock);
  if (ticket->parked_on == this) parked_.insert(ticket);
}

inline void ParkedWaits::unpark(Ticket* ticket) {
  std::shared_ptr<Ticket> keep;
  std::lock_guard guard(lock_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->get() == ticket) {
      keep = *it;
      parked_.erase(it);
      break;
    }
  }
}

inline void ParkedWaits::shutdown() {
  std::set<std::shared_ptr<Ticket>> parked;
  {
    std::lock_guard guard(lock_);
    shut_ = true;
    parked.swap(parked_);
  }
  for (auto& ticket : parked) auto dropped = ticket->abandon();
}

// Waits on a ticket; a cancelled wait ends the waiting coroutine with operation_aborted. A wait
// woken at the moment its race was lost sees the race's cancellation here and ends the same
// way, before it takes anything: the race would drop what it took.
inline boost::asio::awaitable<void> await_ticket(std::shared_ptr<Ticket> ticket) {
  co_await ticket->wait(boost::asio::use_awaitable);
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// An unbounded many-sender queue with one receiver. It closes when its last sender goes: the
// receiver then takes what is left and sees the end. When the receiver goes, puts fail and
// what was queued is dropped. An optional weight (bytes) lets producers wait for room and lets
// senders see how much waits.

namespace detail {

// A deque that holds no memory until its first item: an empty std::deque already holds a block
// of 512 bytes, and every connection has a channel that mostly stays empty.
template <class T>
class LazyDeque {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  void push_back(T item) {
    if (!items_) items_.emplace();
    items_->push_back(std::move(item));
  }
  T& front() { return items_->front(); }
  void pop_front() { items_->pop_front(); }
  void swap(LazyDeque& other) noexcept { items_.swap(other.items_); }

 private:
  std::optional<std::deque<T>> items_;
};

}  // namespace detail

template <class T>
struct QueueState {
  std::mutex lock;
  detail::LazyDeque<T> items;
  std::size_t bytes = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::function<std::size_t(const T&)> weigh;
  std::shared_ptr<detail::Ticket> receiver_wait;
  // A vector, not a deque: an empty one holds no memory, and handing it over allocates none
  // (a queue wakes its room waiters at every take).
  std::vector<std::shared_ptr<detail::Ticket>> room_waits;

  void wake_receiver() {
    if (auto t = std::exchange(receiver_wait, nullptr)) t->fire();
  }
  void wake_room() {
    if (room_waits.empty()) return;
    auto waits = std::exchange(room_waits, {});
    for (auto& t : waits) t->fire();
  }
};

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard guard(state_->lock);
      ++state_->senders;
    }
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Drops this sender; the last one closes the queue.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->lock);
      if (--state_->senders == 0) state_->wake_receiver();
    }
    state_.reset();
  }

  // False, and the item dropped, when the receiver is gone.
  bool put(T item) const {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    if (!state_->receiver_alive) return false;
    if (state_->weigh) state_->bytes += state_->weigh(item);
    state_->items.push_back(std::move(item));
    state_->wake_receiver();
    return true;
  }

  // Waits while the queue holds `limit` bytes or more, then puts (so one item always fits).
  // False when the receiver is gone.
  boost::asio::awaitable<bool> put_when_room(T item, std::size_t limit) const {
    for (;;) {
      std::shared_ptr<detail::Ticket> ticket;
      {
        std::lock_guard guard(state_->lock);
        if (!state_->receiver_alive) co_return false;
        if (state_->bytes < limit) {
          if (state_->weigh) state_->bytes += state_->weigh(item);
          state_->items.push_back(std::move(item));
          state_->wake_receiver();
          co_return true;
        }
        ticket = std::make_shared<detail::Ticket>();
        state_->room_waits.push_back(ticket);
      }
      co_await detail::await_ticket(ticket);
    }
  }

  // The weight of the items queued and not yet taken.
  std::size_t queued_bytes() const {
    std::lock_guard guard(state_->lock);
    return state_->bytes;
  }
  bool receiver_alive() const {
    std::lock_guard guard(state_->lock);
    return state_->receiver_alive;
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~QueueReceiver() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Drops the receiver and what is queued; later puts fail.
  void reset() {
    if (!state_) return;
    detail::LazyDeque<T> dropped;
    {
      std::lock_guard guard(state_->lock);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->bytes = 0;
      state_->receiver_wait.reset();
      state_->wake_room();
    }
    state_.reset();
  }

  // The next item, or nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::Ticket> ticket;
      {
        std::lock_guard guard(state_->lock);
        if (auto item = take_locked()) co_return item;
        if (state_->senders == 0) co_return std::nullopt;
        ticket = std::make_shared<detail::Ticket>();
        state_->receiver_wait = ticket;
      }
      co_await detail::await_ticket(ticket);
    }
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard guard(state_->lock);
    return take_locked();
  }

  // Closed: no sender is left and nothing is queued.
  bool ended() const {
    std::lock_guard guard(state_->lock);
    return state_->senders == 0 && state_->items.empty();
  }

  std::size_t queued_bytes() const {
    std::lock_guard guard(state_->lock);
    return state_->bytes;
  }

 private:
  std::optional<T> take_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    if (state_->weigh) {
      state_->bytes -= state_->weigh(*item);
      state_->wake_room();
    }
    return item;
  }
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
struct QueueEnds {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

// A queue; `weigh` gives an item's bytes for `queued_bytes` and `put_when_room`.
template <class T>
QueueEnds<T> make_queue(std::function<std::size_t(const T&)> weigh = {}) {
  auto state = std::make_shared<QueueState<T>>();
  state->weigh = std::move(weigh);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// A one-shot reply: one value from a sender to a receiver that waits for it in a coroutine or
// on a plain thread. A sender dropped unsent gives the receiver nothing.

template <class T>
struct OneShotState {
  std::mutex lock;
  std::condition_variable settled_cv;
  std::optional<T> value;
  bool settled = false;
  bool receiver_alive = true;
  std::shared_ptr<detail::Ticket> wait;

  void settle_locked() {
    settled = true;
    settled_cv.notify_all();
    if (auto t = std::exchange(wait, nullptr)) t->fire();
  }
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { reset(); }

  // False, and the value dropped, when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    bool taken = false;
    {
      std::lock_guard guard(state_->lock);
      if (state_->receiver_alive && !state_->settled) {
        state_->value.emplace(std::move(value));
        state_->settle_locked();
        taken = true;
      }
    }
    state_.reset();
    return taken;
  }
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    return state_->receiver_alive;
  }
  void reset() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->lock);
      if (!state_->settled) state_->settle_locked();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotReceiver() { reset(); }

  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::Ticket> ticket;
      {
        std::lock_guard guard(state_->lock);
        if (state_->settled) co_return std::move(state_->value);
        ticket = std::make_shared<detail::Ticket>();
        state_->wait = ticket;
      }
      co_await detail::await_ticket(ticket);
    }
  }

  // For a plain thread: blocks until the value comes or the sender is gone.
  std::optional<T> wait() {
    std::unique_lock guard(state_->lock);
    state_->settled_cv.wait(guard, [&] { return state_->settled; });
    return std::move(state_->value);
  }

  void reset() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard guard(state_->lock);
      state_->receiver_alive = false;
      dropped = std::move(state_->value);
      state_->wait.reset();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T>
OneShot<T> make_one_shot() {
  auto state = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// A watched value: any thread sets it, any number of coroutines wait until it meets a
// condition. Copies share one value.

template <class T>
class Watched {
 public:
  explicit Watched(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  void set(T value) const {
    std::lock_guard guard(state_->lock);
    state_->value = std::move(value);
    wake_locked();
  }
  // Changes the value in place under its lock.
  template <class F>
  void update(F&& change) const {
    std::lock_guard guard(state_->lock);
    change(state_->value);
    wake_locked();
  }
  T get() const {
    std::lock_guard guard(state_->lock);
    return state_->value;
  }
  // The waits it holds: those under way, and at most the ones given up since the last wait began.
  std::size_t waits_held() const {
    std::lock_guard guard(state_->lock);
    return state_->waits.size();
  }

  // Waits until `holds(value)`; answers the value that met it.
  template <class Pred>
  boost::asio::awaitable<T> until(Pred holds) const {
    for (;;) {
      std::shared_ptr<detail::Ticket> ticket;
      {
        std::lock_guard guard(state_->lock);
        if (holds(std::as_const(state_->value))) co_return state_->value;
        // A wait that lost a race (`a || until(…)`, once per message in a pump) is dropped here
        // rather than kept until the value next changes, which may be never.
        std::erase_if(state_->waits, [](const auto& t) { return t->was_cancelled(); });
        ticket = std::make_shared<detail::Ticket>();
        state_->waits.push_back(ticket);
      }
      co_await detail::await_ticket(ticket);
    }
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex lock;
    T value;
    // As a queue's room waiters: a vector holds nothing while empty and moves without allocating.
    std::vector<std::shared_ptr<detail::Ticket>> waits;
  };
  void wake_locked() const {
    if (state_->waits.empty()) return;
    auto waits = std::exchange(state_->waits, {});
    for (auto& t : waits) t->fire();
  }
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// A first-come lock that a coroutine holds across waits (a long poll), released when its guard
// goes. A waiter cancelled before its turn leaves the line.

class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto* o = std::exchange(owner_, nullptr)) o->unlock();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    AsyncLock* owner_ = nullptr;
  };

  boost::asio::awaitable<Guard> lock() {
    std::shared_ptr<detail::Ticket> ticket;
    {
      std::lock_guard guard(lock_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
      ticket = std::make_shared<detail::Ticket>();
      line_.push_back(ticket);
    }
    // A cancelled wait leaves its ticket in the line; unlock skips it.
    co_await detail::await_ticket(ticket);
    co_return Guard(this);
  }

  bool try_lock_now() {
    std::lock_guard guard(lock_);
    if (held_) return false;
    held_ = true;
    return true;
  }

 private:
  void unlock() {
    std::lock_guard guard(lock_);
    while (!line_.empty()) {
      auto next = std::move(line_.front());
      line_.pop_front();
      if (next->fire()) return;  // the lock passes to it, still held
    }
    held_ = false;
  }
  std::mutex lock_;
  bool held_ = false;
  std::deque<std::shared_ptr<detail::Ticket>> line_;
};

// ---------------------------------------------------------------------------------------------
// A periodic tick that skips the ticks it missed: after a late wake the next tick is the next
// point of the original grid, never a burst.

class SkippingTicker {
 public:
  using clock = std::chrono::steady_clock;
  SkippingTicker(boost::asio::any_io_executor executor, clock::duration period)
      : timer_(std::move(executor)), period_(period), start_(clock::now()), next_(start_ + period) {}

  // Waits for the next tick; answers how many grid points were skipped before it.
  boost::asio::awaitable<std::uint64_t> next() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    auto now = clock::now();
    std::uint64_t skipped = 0;
    next_ += period_;
    if (next_ <= now) {
      auto behind = (now - next_) / period_ + 1;
      skipped = static_cast<std::uint64_t>(behind);
      next_ += period_ * behind;
    }
    co_return skipped;
  }

  clock::time_point start() const { return start_; }

 private:
  boost::asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point start_;
  clock::time_point next_;
};

}  // namespace kl::live::net
