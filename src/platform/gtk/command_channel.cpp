// The shell's side of the command entry. Calls arrive from the web-process extension on
// the page's call ring (shared memory read on the event loop when its eventfd says so) or
// as user messages on the calling window's webview; answers go back the same way, with
// large raw bytes in a range of the ring's pool of answers, or a memfd where there is no
// ring or no room in its pool. Both roads check the sender and the call alike.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/fd_io.hpp"
#include "base/json_strict.hpp"
#include "platform/commands.hpp"
#include "platform/gtk/backend.hpp"
#include "webext/byte_pool.hpp"
#include "webext/fd_list.hpp"
#include "webext/ring.hpp"
#include "webext/wire.hpp"

namespace kl::platform::gtk {

namespace {

constexpr const char* answer_message = "kl.answer";

// The size of the body in a memfd the web process handed over; none past the largest
// body the entry accepts.
std::optional<std::uint64_t> shared_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || std::uint64_t(st.st_size) > wire::max_body) return std::nullopt;
  return std::uint64_t(st.st_size);
}

// Its bytes. Read, never mapped: a sender that shrinks its file would make a mapping
// fault, while a read just comes up short.
std::optional<Bytes> read_shared(int fd, std::uint64_t size) {
  Bytes out(static_cast<std::size_t>(size));
  if (!read_all_at(fd, out.data(), out.size())) return std::nullopt;
  return out;
}

// Takes the body's descriptor out of the message, so that its shared memory is freed as
// soon as the body is read rather than when the message goes. -1 when there is none.
int take_shared_fd(WebKitUserMessage* message) { return wire::take_first_fd(webkit_user_message_get_fd_list(message)); }

void send_reply(WebKitUserMessage* message, guint32 kind, const std::string& text, const Bytes* inline_bytes, int fd) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, inline_bytes ? inline_bytes->data() : nullptr,
                                              inline_bytes ? inline_bytes->size() : 0, 1);
  GVariant* params = g_variant_new("(us@ay)", kind, text.c_str(), bytes);
  WebKitUserMessage* reply;
  if (fd >= 0) {
    auto fds = adopt(g_unix_fd_list_new());
    g_unix_fd_list_append(fds.get(), fd, nullptr);
    reply = webkit_user_message_new_with_fd_list(answer_message, params, fds.get());
  } else {
    reply = webkit_user_message_new(answer_message, params);
  }
  // The reply is floating and taken over by send_reply.
  webkit_user_message_send_reply(message, reply);
}

// How a call's answer reaches the page, made on the event-loop thread: kind, text, the
// bytes of a small raw answer (or a large one's number), the descriptor of a large one (or
// -1). False when the page was gone and nothing was sent.
using Deliver = std::function<bool(guint32 kind, const std::string& text, const Bytes& inline_bytes, int fd)>;

// Large answers handed to WebKit in a memfd and not yet taken by the page. WebKit keeps the
// memory queued until the web process reads it, so each keeps its call's share of the bytes
// in flight until the page names it back, or its window or web process goes; a page that
// never does holds no more than its own window's bound. Each entry holds more than
// inline_limit bytes of the budget, which bounds the table. On the event loop only.
class HeldAnswers {
 public:
  using Share = std::shared_ptr<ByteBudget::Share>;

  std::uint64_t hold(std::string window, Share room) {
    const std::uint64_t id = next_++;
    held_.emplace(id, Held{std::move(window), std::move(room)});
    return id;
  }
  // Only the window the answer went to can let it go.
  void taken(std::uint64_t id, const std::string& window) {
    auto it = held_.find(id);
    if (it != held_.end() && it->second.window == window) held_.erase(it);
  }
  void forget(const std::string& window) {
    std::erase_if(held_, [&](const auto& entry) { return entry.second.window == window; });
  }

 private:
  struct Held {
    std::string window;
    Share room;
  };
  std::unordered_map<std::uint64_t, Held> held_;
  std::uint64_t next_ = 1;
};

HeldAnswers& held_answers() {
  static HeldAnswers table;
  return table;
}

// One page promise. The bytes of a large answer are put into shared memory on the
// answering thread first, or on the blocking pool when that is the event-loop thread, and
// delivered on the event loop. The call's large body and answer hold a share of the bytes
// in flight until they are given back: the body when the call is over, the answer once the
// page took it (HeldAnswers). What carries small answers is the road's own (`reply`).
class ChannelSink : public ReplySink {
 public:
  using Share = std::shared_ptr<ByteBudget::Share>;

  ChannelSink(GtkShellApp::Impl& impl, std::string window, Share body)
      : loop_(impl.loop),
        impl_(impl),
        runtime_(impl.runtime),
        budget_(impl.budget),
        window_(std::move(window)),
        share_(std::move(body)) {}

  void json_text(std::string text) override { reply(wire::json, std::move(text), {}); }
  void error(std::string text) override { reply(wire::error, std::move(text), {}); }

  bool reserve(std::uint64_t size) override {
    if (size <= wire::inline_limit) return true;
    std::lock_guard lock(m_);
    if (!share_) share_ = budget_->take(window_, 0);
    if (!share_->grow(size)) return false;
    answer_room_ += size;
    return true;
  }

  void bytes(Bytes bytes) override {
    if (bytes.size() <= wire::inline_limit) {
      reply(wire::bytes_inline, {}, std::move(bytes));
      return;
    }
    Share room = answer_share(bytes.size());
    if (!room) {
      reply(wire::error, std::string(busy_error), {});
      return;
    }
    auto work = [loop = loop_, impl = &impl_, deliver = large_delivery(), pooled = pooled_delivery(), room,
                 window = window_, bytes = std::move(bytes)]() mutable {
      if (pooled && pooled(bytes)) return;
      hand_over(*impl, loop, std::move(deliver), std::move(bytes), std::move(room), std::move(window));
    };
    if (!loop_->on_loop()) {
      work();
      return;
    }
    // Filling shared memory with many MiB takes a while: never on the event-loop thread.
    if (runtime_.spawn_blocking(std::move(work))) return;
    reply(wire::error, std::string(busy_error), {});
  }

 protected:
  // Carries a small answer (no descriptor) to the page, from any thread.
  virtual void reply(guint32 kind, std::string text, Bytes inline_bytes) = 0;
  // What delivers a large answer on the event loop; it may outlive the sink.
  virtual Deliver large_delivery() = 0;
  // What puts a large answer into memory the page maps, from the thread that made it; false
  // when there is no room there now (the answer then goes in a memfd). None on roads
  // without such memory.
  using Pooled = std::function<bool(Bytes& bytes)>;
  virtual Pooled pooled_delivery() { return nullptr; }

  std::shared_ptr<EventLoop> loop_;

 private:
  GtkShellApp::Impl& impl_;

  // The share that covers an answer of `size` bytes, grown when the handler took less
  // room beforehand; none when there is no room now.
  Share answer_share(std::uint64_t size) {
    std::lock_guard lock(m_);
    if (!share_) share_ = budget_->take(window_, 0);
    if (size > answer_room_ && !share_->grow(size - answer_room_)) return nullptr;
    answer_room_ = std::max(answer_room_, size);
    return share_;
  }

  // Puts the bytes into a sealed memfd and delivers it on the event-loop thread. The
  // share goes with the descriptor until the page has taken its bytes.
  static void hand_over(GtkShellApp::Impl& impl, const std::shared_ptr<EventLoop>& loop, Deliver deliver, Bytes bytes,
                        Share room, std::string window) {
    int fd = memfd_create("kl-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    bool written = fd >= 0 && write_all(fd, bytes.data(), bytes.size()) == 0;
    bytes = Bytes{};
    if (written) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    if (!written && fd >= 0) ::close(fd);
    loop->post([&impl, deliver = std::move(deliver), fd = written ? fd : -1, room = std::move(room),
                window = std::move(window)]() mutable {
      if (fd < 0) {
        deliver(wire::error, "error: the answer's bytes could not be handed over", {}, -1);
        return;
      }
      // A window that went has forgotten its answers already; nobody would name this one back.
      const bool open = impl.windows.count(window) > 0;
      const wire::SharedAnswer named{open ? held_answers().hold(window, std::move(room)) : 0};
      Bytes number(sizeof named);
      std::memcpy(number.data(), &named, sizeof named);
      if (!deliver(wire::bytes_shared, {}, number, fd) && open) held_answers().taken(named.id, window);
      ::close(fd);
    });
  }

  Runtime& runtime_;
  std::shared_ptr<ByteBudget> budget_;
  std::string window_;
  std::mutex m_;
  Share share_;  // the body's bytes, then the answer's too
  std::uint64_t answer_room_ = 0;
};

// The answer to a call that came as a user message: its reply. WebKit's message belongs
// to the event-loop thread, so answers made elsewhere are carried there.
class MessageSink final : public ChannelSink {
 public:
  MessageSink(GtkShellApp::Impl& impl, std::string window, WebKitUserMessage* message, Share body)
      : ChannelSink(impl, std::move(window), std::move(body)), message_(share(message)) {}

  ~MessageSink() override {
    // The last reference must go on the event-loop thread too.
    if (loop_->on_loop()) return;
    auto* raw = message_.release();
    loop_->post([raw] { g_object_unref(raw); });
  }

 private:
  void reply(guint32 kind, std::string text, Bytes inline_bytes) override {
    if (loop_->on_loop()) {
      deliver(message_.get(), kind, text, inline_bytes, -1);
      return;
    }
    auto message = share(message_.get()).release();
    loop_->post([message, kind, text = std::move(text), inline_bytes = std::move(inline_bytes)] {
      auto owned = adopt(message);
      deliver(owned.get(), kind, text, inline_bytes, -1);
    });
  }

  Deliver large_delivery() override {
    // Shared so that the copies std::function makes hold one reference, let go on the loop.
    auto message = std::shared_ptr<WebKitUserMessage>(share(message_.get()).release(), [loop = loop_](auto* m) {
      if (loop->on_loop())
        g_object_unref(m);
      else
        loop->post([m] { g_object_unref(m); });
    });
    return [message](guint32 kind, const std::string& text, const Bytes& inline_bytes, int fd) {
      deliver(message.get(), kind, text, inline_bytes, fd);
      return true;
    };
  }

  static void deliver(WebKitUserMessage* message, guint32 kind, const std::string& text, const Bytes& inline_bytes,
                      int fd) {
    const bool raw = kind == wire::bytes_inline || kind == wire::bytes_shared;
    send_reply(message, kind, text, raw ? &inline_bytes : nullptr, fd);
  }

  Owned<WebKitUserMessage> message_;
};

void refuse(WebKitUserMessage* message, const std::string& text) {
  send_reply(message, wire::error, text, nullptr, -1);
}

void dispatch(GtkShellApp& app, CommandCall&& call) {
  auto& handler = app.impl().command_handler;
  auto answer = call.answer;
  const std::string name = call.name;
  if (!handler || !handler(std::move(call))) answer->error(command_not_found(name));
}

bool from_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(app_origin);
}

constexpr std::string_view cannot_call = "not_allowed: this page cannot call the shell";
constexpr std::string_view malformed_call = "invalid: malformed call";

// The window whose page may call, or none. The extension offers the entry only where it
// may be used; this checks again, since whatever runs in a web process could send a call.
GtkShellWindow* calling_window(GtkShellApp::Impl& impl, WebKitWebView* view) {
  GtkShellWindow* window = impl.window_of(view);
  return window && window->bridged() && from_app_page(view) ? window : nullptr;
}

// The payload of a call with JSON arguments or a raw body that came with it; the refusal
// when there is none.
std::optional<std::string> take_payload(CommandCall& call, guint32 kind, std::string_view json,
                                        std::span<const std::uint8_t> inline_bytes) {
  if (kind == wire::json) {
    auto args = parse_json_within(json, page_arguments_bounds);
    if (!args) return "invalid: the arguments are not JSON";
    call.payload = std::move(*args);
  } else if (kind == wire::bytes_inline) {
    call.payload = Bytes(inline_bytes.begin(), inline_bytes.end());
  } else {
    return std::string(malformed_call);
  }
  return std::nullopt;
}

// Headers past the pages' bounds count as none, as headers that are not JSON do.
void take_headers(CommandCall& call, std::string_view headers) {
  auto head = parse_json_within(headers, page_arguments_bounds);
  if (head && head->is_object())
    for (const auto& [k, v] : head->items())
      if (v.is_string()) call.headers.set(k, v.get<std::string>());
}

// Reading many MiB out of shared memory takes a while: on the blocking pool, then back to
// the event-loop thread, where calls are routed. `read` gives the body, none when it
// cannot be read; it is let go of on the pool's thread, or here when the pool is full.
void read_then_dispatch(GtkShellApp& app, CommandCall&& call, std::function<std::optional<Bytes>()> read) {
  auto& impl = app.impl();
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto work = [loop = impl.loop, app = &app, owned, read = std::move(read)]() mutable {
    auto body = read();
    read = nullptr;
    if (!body) {
      owned->answer->error("invalid: the body could not be read");
      return;
    }
    owned->payload = std::move(*body);
    loop->post([app, owned] { dispatch(*app, std::move(*owned)); });
  };
  if (!impl.runtime.spawn_blocking(std::move(work))) owned->answer->error(std::string(busy_error));
}

// ---- The call ring ----

// KL_BRIDGE_PATH=message (read once) keeps every page on user messages: the road the
// ring replaced, kept for the tests and as a way out.
bool rings_wanted() {
  static const bool wanted = [] {
    const char* road = std::getenv("KL_BRIDGE_PATH");
    return !road || std::string_view(road) != "message";
  }();
  return wanted;
}

// Each pool of a ring holds one window's bytes in flight: more could not be on their way
// at once anyway. Sparse, so only what large calls wrote holds memory.
std::uint64_t ring_pool_size() {
  const std::uint64_t bound = std::min(bytes_in_flight_limits().per_owner, wire::ring_pool_limit);
  return bound - bound % wire::BytePool::granule;
}

// An idle pool gives its pages back after this long without a large call.
constexpr guint pool_trim_seconds = 2;

// The shell's end of one page's call ring. Made on the event loop when the page asks,
// read there when its eventfd wakes the loop; answers are written from whichever thread
// makes them. Lives while calls on it are unanswered, even after its window went.
class ShellRing : public std::enable_shared_from_this<ShellRing> {
 public:
  ShellRing(GtkShellApp& app, WebKitWebView* view, void* base, std::uint64_t pool_size, Fd shell_wake, Fd page_wake)
      : app_(app),
        loop_(app.impl().loop),
        view_(view),
        base_(base),
        pool_size_(pool_size),
        answer_pool_(pool_size),
        shell_wake_(std::move(shell_wake)),
        page_wake_(std::move(page_wake)) {}

  // The last holder may be any thread: a pending trim finds the ring gone by itself.
  ~ShellRing() { ::munmap(base_, wire::ring_area_size(pool_size_)); }

  // Made with the area sealed at its size, so that the page can never make our mapping
  // fault; the page's end gets the area and both eventfds. None when the system has none.
  static std::shared_ptr<ShellRing> make(GtkShellApp& app, WebKitWebView* view, Fd& area) {
    const std::uint64_t pool_size = ring_pool_size();
    const std::uint64_t size = wire::ring_area_size(pool_size);
    area = Fd(memfd_create("kl-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!area.valid() || ::ftruncate(area.get(), off_t(size)) != 0 ||
        fcntl(area.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      return nullptr;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, area.get(), 0);
    if (base == MAP_FAILED) return nullptr;
    auto* h = wire::ring_header(base);
    h->magic = wire::ring_magic;
    h->capacity = wire::ring_capacity;
    h->pool_size = pool_size;
    h->shell_asleep = 1;
    h->page_asleep = 1;
    Fd shell_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), page_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shell_wake.valid() || !page_wake.valid()) {
      ::munmap(base, size);
      return nullptr;
    }
    return std::make_shared<ShellRing>(app, view, base, pool_size, std::move(shell_wake), std::move(page_wake));
  }

  int shell_wake() const { return shell_wake_.get(); }
  int page_wake() const { return page_wake_.get(); }

  void start() {
    // The source holds the ring until it is removed (end()). It may recurse: GLib (2.74)
    // blocks a source that may not while it dispatches, taking its descriptor out of the
    // poll and putting it back, which wakes the loop twice more and costs it a turn per
    // wake-up. on_wake keeps itself from running inside itself instead.
    auto* self = new std::shared_ptr<ShellRing>(shared_from_this());
    GSource* source = g_unix_fd_source_new(shell_wake_.get(), G_IO_IN);
    g_source_set_callback(
        source,
        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+[](int, GIOCondition, gpointer data) -> gboolean {
          return (*static_cast<std::shared_ptr<ShellRing>*>(data))->on_wake();
        })),
        self, [](gpointer data) { delete static_cast<std::shared_ptr<ShellRing>*>(data); });
    g_source_set_can_recurse(source, TRUE);
    source_ = g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  // The page's end is gone (its web process, its window, or a new ring for its page): no
  // more calls, and nothing the page held comes back. The pools' pages go back to the kernel
  // now, but for ranges a command still fills or reads (each goes when it is done), and the
  // eventfds close. Calls still running may hold the ring a long while; its memory must not
  // wait for them. On the event loop.
  void end() {
    view_ = nullptr;
    wire::store32(wire::ring_header(base_)->closed, 1);
    if (source_) g_source_remove(std::exchange(source_, 0));
    {
      std::lock_guard lock(pool_m_);
      pool_open_ = false;
      answer_pool_.forget_handed();
      ended_ = true;
    }
    trim_after_end();
    std::lock_guard lock(answer_m_);
    shell_wake_ = Fd();
    page_wake_ = Fd();
  }

  // A command starts or stops reading a call's body in the calls' pool (in place, or while
  // copying it out): its pages stay meanwhile, even once the page's end went. As many at
  // once as the bytes in flight and the blocking pool let commands run.
  void body_read_starts(wire::PoolRange range) {
    std::lock_guard lock(pool_m_);
    bodies_read_.push_back(range);
  }
  void body_read_ends(wire::PoolRange range) {
    {
      std::lock_guard lock(pool_m_);
      bodies_read_.erase(std::find(bodies_read_.begin(), bodies_read_.end(), range));
      if (!ended_) return;
    }
    trim_after_end();
  }

  // An answer to the call of `token`, from any thread: on the ring when it fits now, or
  // else as a message to the page.
  void answer(std::uint64_t token, guint32 kind, std::string text, Bytes inline_bytes) {
    const bool raw = kind == wire::bytes_inline || kind == wire::bytes_pooled;
    const std::uint8_t* data = raw ? inline_bytes.data() : reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = raw ? inline_bytes.size() : text.size();
    wire::RingAnswer head{0, kind, token, std::uint32_t(size), 0};
    {
      std::lock_guard lock(answer_m_);
      // Nobody reads an ended ring, and its eventfds are closed (under this lock).
      if (!page_wake_.valid()) return;
      auto ring = wire::answer_ring(base_);
      if (size < wire::ring_entry_limit && ring.push(kind, {{&head, sizeof head}, {data, size}})) {
        if (wire::take_asleep(wire::ring_header(base_)->page_asleep)) (void)!::eventfd_write(page_wake_.get(), 1);
        return;
      }
    }
    loop_->post([self = shared_from_this(), token, kind, text = std::move(text),
                 inline_bytes = std::move(inline_bytes)] { self->send(token, kind, text, inline_bytes, -1); });
  }

  // A large answer put into a range of the answers' pool, from the thread that made it;
  // false when the pool has no room now or the ring was refused. Like a memfd handed over,
  // the range no longer counts as bytes in flight: the pool's size bounds what a page that
  // never gives ranges back can hold, and then its answers take memfds again.
  bool answer_pooled(std::uint64_t token, Bytes& bytes) {
    auto range = take_answer_range(bytes.size());
    if (!range) return false;
    std::memcpy(answer_range(*range).data(), bytes.data(), bytes.size());
    if (answer_in_pool(token, *range)) return true;
    give_back_answer_range(*range);
    return false;
  }

  // A range of the answers' pool for `size` bytes, from any thread; none when there is no
  // room now or the ring was refused or ended (its releases are read no more).
  std::optional<wire::PoolRange> take_answer_range(std::uint64_t size) {
    std::lock_guard lock(pool_m_);
    if (!pool_open_) return std::nullopt;
    return answer_pool_.take(size);
  }
  std::span<std::uint8_t> answer_range(wire::PoolRange range) {
    return {wire::answer_pool(base_, pool_size_) + range.offset, std::size_t(range.length)};
  }
  // A range taken and then not answered with, from any thread.
  void give_back_answer_range(wire::PoolRange range) {
    bool idle = false, ended = false;
    {
      std::lock_guard lock(pool_m_);
      idle = answer_pool_.take_back(range) && answer_pool_.idle();
      ended = ended_;
    }
    if (ended)
      trim_after_end();
    else if (idle)
      loop_->post([self = shared_from_this()] { self->trim_when_idle(); });
  }
  // Answers the call of `token` with a filled range of the answers' pool; false when the
  // ring was refused or ended meanwhile, and the range is still the caller's. The range is
  // the page's to give back from the moment its entry is written, not before: handed under
  // the lock a release takes, so no release is read between the two.
  bool answer_in_pool(std::uint64_t token, wire::PoolRange range) {
    std::lock_guard lock(pool_m_);
    if (!pool_open_ || !answer_pool_.hand(range)) return false;
    const wire::PooledBytes where{range.offset, range.length};
    Bytes named(sizeof where);
    std::memcpy(named.data(), &where, sizeof where);
    answer(token, wire::bytes_pooled, {}, std::move(named));
    return true;
  }

  // The page is done with a range of the answers' pool: what it names must be a range whose
  // answer was written and that was not given back yet, or the ring is refused. A refused
  // or ended ring forgot its ranges: what its page names then means nothing. On the event
  // loop.
  bool take_release(wire::PooledBytes range) {
    bool given = false, idle = false;
    {
      std::lock_guard lock(pool_m_);
      if (!pool_open_) return false;
      given = answer_pool_.give_back({range.offset, range.length});
      idle = answer_pool_.idle();
    }
    if (!given) {
      refuse_ring("a release of a range not handed out");
      return false;
    }
    if (idle) trim_when_idle();
    return true;
  }

  // An answer as a message to the page, on the event loop. Dropped, and false, when the page
  // is gone.
  bool send(std::uint64_t token, guint32 kind, const std::string& text, const Bytes& inline_bytes, int fd) {
    if (!view_) return false;
    const bool raw = kind == wire::bytes_inline || kind == wire::bytes_pooled || kind == wire::bytes_shared;
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, raw ? inline_bytes.data() : nullptr,
                                                raw ? inline_bytes.size() : 0, 1);
    GVariant* params = g_variant_new("(tus@ay)", guint64(token), kind, text.c_str(), bytes);
    WebKitUserMessage* message;
    if (fd >= 0) {
      auto fds = adopt(g_unix_fd_list_new());
      g_unix_fd_list_append(fds.get(), fd, nullptr);
      message = webkit_user_message_new_with_fd_list(wire::ring_answer_message, params, fds.get());
    } else {
      message = webkit_user_message_new(wire::ring_answer_message, params);
    }
    webkit_web_view_send_message_to_page(view_, message, nullptr, nullptr, nullptr);
    return true;
  }

 private:
  gboolean on_wake();
  gboolean read_calls();
  bool take_call(const std::vector<std::uint8_t>& entry, std::uint32_t kind);
  bool take_entry(const std::vector<std::uint8_t>& entry, std::uint32_t kind);
  void refuse_ring(const char* why);
  void trim_when_idle();
  void trim();
  // Once ended, both pools keep only the pages of ranges that commands still fill or read.
  // From any thread: the ranges only ever get fewer then.
  void trim_after_end() {
    std::vector<wire::PoolRange> filled, read;
    {
      std::lock_guard lock(pool_m_);
      filled = answer_pool_.in_use();
      read = bodies_read_;
    }
    wire::trim_pool_around(wire::answer_pool(base_, pool_size_), pool_size_, std::move(filled));
    wire::trim_pool_around(wire::call_pool(base_), pool_size_, std::move(read));
  }

  GtkShellApp& app_;
  std::shared_ptr<EventLoop> loop_;
  WebKitWebView* view_;  // none once stopped
  void* base_;
  const std::uint64_t pool_size_;
  std::mutex pool_m_;  // the answers' pool: taken from any thread, given back on the loop
  wire::BytePool answer_pool_;
  bool pool_open_ = true;                     // under pool_m_: false once the ring was refused or ended
  bool ended_ = false;                        // under pool_m_
  std::vector<wire::PoolRange> bodies_read_;  // under pool_m_: of the calls' pool
  guint trim_source_ = 0;
  std::uint64_t trim_mark_ = 0;
  Fd shell_wake_, page_wake_;
  guint source_ = 0;
  bool waking_ = false;  // on_wake is running
  std::atomic<bool> refused_ = false;
  std::mutex answer_m_;  // one writer of answers at a time
  std::vector<std::uint8_t> scratch_;
};

// A range of the answers' pool that a command fills in place; given back unless the call
// was answered with it.
class PoolPlace final : public AnswerRoom::Place {
 public:
  PoolPlace(std::shared_ptr<ShellRing> ring, wire::PoolRange range) : ring_(std::move(ring)), range_(range) {}
  ~PoolPlace() override {
    if (ring_) ring_->give_back_answer_range(range_);
  }
  std::span<std::uint8_t> bytes() override { return ring_->answer_range(range_); }

  // Answers the call of `token` with the range, which the page then gives back; false when
  // the ring was refused meanwhile.
  bool answer(std::uint64_t token) {
    if (!ring_->answer_in_pool(token, range_)) return false;
    ring_.reset();
    return true;
  }

 private:
  std::shared_ptr<ShellRing> ring_;  // none once answered with
  wire::PoolRange range_;
};

// The answer to a call that came on the ring.
class RingSink final : public ChannelSink {
 public:
  RingSink(GtkShellApp::Impl& impl, std::string window, std::shared_ptr<ShellRing> ring, std::uint64_t token,
           Share body)
      : ChannelSink(impl, std::move(window), std::move(body)), ring_(std::move(ring)), token_(token) {}

  // Small answers ride in their entry: a range of the pool would gain nothing.
  std::unique_ptr<AnswerRoom::Place> place(std::uint64_t size) override {
    if (size <= wire::inline_limit) return nullptr;
    auto range = ring_->take_answer_range(size);
    if (!range) return nullptr;
    return std::make_unique<PoolPlace>(ring_, *range);
  }
  void placed(std::unique_ptr<AnswerRoom::Place> place) override {
    auto* pooled = dynamic_cast<PoolPlace*>(place.get());
    if (pooled && pooled->answer(token_)) return;
    ReplySink::placed(std::move(place));
  }

 private:
  void reply(guint32 kind, std::string text, Bytes inline_bytes) override {
    ring_->answer(token_, kind, std::move(text), std::move(inline_bytes));
  }
  Deliver large_delivery() override {
    return [ring = ring_, token = token_](guint32 kind, const std::string& text, const Bytes& inline_bytes, int fd) {
      return ring->send(token, kind, text, inline_bytes, fd);
    };
  }
  Pooled pooled_delivery() override {
    return [ring = ring_, token = token_](Bytes& bytes) { return ring->answer_pooled(token, bytes); };
  }
  std::shared_ptr<ShellRing> ring_;
  std::uint64_t token_;
};

// The rings of the webviews, by webview; each goes with its view.
std::map<WebKitWebView*, std::shared_ptr<ShellRing>>& rings() {
  static std::map<WebKitWebView*, std::shared_ptr<ShellRing>> table;
  return table;
}

void end_ring(gpointer view, GObject*) {
  auto it = rings().find(static_cast<WebKitWebView*>(view));
  if (it == rings().end()) return;
  it->second->end();
  rings().erase(it);
}

gboolean ShellRing::on_wake() {
  // A call may end the window and with it the source that holds this ring.
  auto keep = shared_from_this();
  // Woken inside itself (a loop run inside a call): the outer turn reads on when it is
  // back, and the page writes no wake-up meanwhile, as the shell is not asleep.
  if (waking_) {
    eventfd_t ignored;
    (void)::eventfd_read(shell_wake_.get(), &ignored);
    return G_SOURCE_CONTINUE;
  }
  waking_ = true;
  const gboolean again = read_calls();
  waking_ = false;
  return again;
}

// No more than one ring's worth of calls per wake-up, so that a page writing without end
// cannot keep the event loop from everything else; the rest waits for the next turn.
gboolean ShellRing::read_calls() {
  auto* header = wire::ring_header(base_);
  auto ring = wire::call_ring(base_);
  // One ring's worth for the whole turn (pads count too), however often the page writes more
  // meanwhile.
  std::uint64_t budget = wire::ring_capacity;
  // The wake-up is taken off the eventfd only once the calls are answered, off the way of
  // the page's next call: until the shell says it sleeps again, nothing else is written
  // there, and while it is not read the loop comes back here at its next turn.
  bool cleared = false;
  for (;;) {
    std::uint64_t taken = 0;
    auto read =
        ring.drain([&](std::uint32_t kind, const std::vector<std::uint8_t>& entry) { return take_entry(entry, kind); },
                   scratch_, budget, &taken);
    budget = taken < budget ? budget - taken : 0;
    // A call that ended the page's window ends the read too, with nothing malformed.
    if (read == wire::Ring::Read::malformed && !refused_ && view_) refuse_ring("an entry out of its bounds");
    if (refused_ || !view_) {
      source_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (read == wire::Ring::Read::more) {
      if (cleared) (void)!::eventfd_write(shell_wake_.get(), 1);
      return G_SOURCE_CONTINUE;
    }
    if (!cleared) {
      eventfd_t ignored;
      (void)::eventfd_read(shell_wake_.get(), &ignored);
      cleared = true;
    }
    // Asleep, then a last look: a call written meanwhile either sees the flag or is seen.
    wire::store32(header->shell_asleep, 1);
    if (ring.empty() || !wire::take_asleep(header->shell_asleep)) return G_SOURCE_CONTINUE;
    if (budget == 0) {
      // Awake with calls waiting: back here at the loop's next turn.
      (void)!::eventfd_write(shell_wake_.get(), 1);
      return G_SOURCE_CONTINUE;
    }
  }
}

// False when the ring is not to be read any more.
bool ShellRing::take_entry(const std::vector<std::uint8_t>& entry, std::uint32_t kind) {
  if (kind != wire::release) return take_call(entry, kind);
  wire::RingRelease release;
  if (entry.size() < sizeof release) {
    refuse_ring("a release whose parts do not add up");
    return false;
  }
  std::memcpy(&release, entry.data(), sizeof release);
  return take_release(release.range);
}

void ShellRing::trim_when_idle() {
  if (trim_source_) return;
  {
    std::lock_guard lock(pool_m_);
    trim_mark_ = answer_pool_.takes();
  }
  trim_source_ = g_timeout_add_seconds_full(
      G_PRIORITY_LOW, pool_trim_seconds,
      [](gpointer data) {
        if (auto self = static_cast<std::weak_ptr<ShellRing>*>(data)->lock()) self->trim();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<ShellRing>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<ShellRing>*>(data); });
}

// Gives the answers' pool's pages back when no large answer came since it went idle; when
// one came and went meanwhile, looks again later.
void ShellRing::trim() {
  trim_source_ = 0;
  std::uint64_t length = 0;
  bool again = false;
  {
    std::lock_guard lock(pool_m_);
    length = answer_pool_.trimmable(trim_mark_);
    again = !length && answer_pool_.idle() && answer_pool_.takes() != trim_mark_;
  }
  wire::trim_pool(wire::answer_pool(base_, pool_size_), length);
  if (again) trim_when_idle();
}

// A command reading a call's body in the calls' pool, in place or while copying it out: the
// ring, and the pages of that pool, stay while it does.
class BodyRead {
 public:
  BodyRead(std::shared_ptr<ShellRing> ring, wire::PoolRange range) : ring_(std::move(ring)), range_(range) {
    ring_->body_read_starts(range_);
  }
  ~BodyRead() { ring_->body_read_ends(range_); }
  BodyRead(const BodyRead&) = delete;
  BodyRead& operator=(const BodyRead&) = delete;

 private:
  std::shared_ptr<ShellRing> ring_;
  wire::PoolRange range_;
};

// A call's body that a command reads in place, in the calls' pool. It keeps the ring's
// mapping and the body's share of the bytes in flight while the command holds it; the page
// reuses the range once the call is answered, so the answer waits here until it is let go.
class PooledBody {
 public:
  PooledBody(std::shared_ptr<ShellRing> ring, wire::PoolRange range, std::shared_ptr<ByteBudget::Share> share)
      : read_(std::move(ring), range), share_(std::move(share)) {}
  ~PooledBody() {
    if (answer_) answer_();
  }

  // Runs `answer` once the body is let go: at once when it is already.
  static void after(const std::weak_ptr<PooledBody>& body, std::function<void()> answer) {
    if (auto held = body.lock()) {
      std::lock_guard lock(held->m_);
      held->answer_ = std::move(answer);
      return;  // the last holder may be this one, and answers here
    }
    answer();
  }

 private:
  BodyRead read_;
  std::shared_ptr<ByteBudget::Share> share_;
  std::mutex m_;
  std::function<void()> answer_;
};

// The sink of a call whose body a command reads in place: each answer goes to the ring's
// sink once the body was let go.
class AfterBody final : public ReplySink {
 public:
  AfterBody(std::shared_ptr<ReplySink> sink, std::weak_ptr<PooledBody> body)
      : sink_(std::move(sink)), body_(std::move(body)) {}

  void json_text(std::string text) override {
    PooledBody::after(body_, [sink = sink_, text = std::move(text)]() mutable { sink->json_text(std::move(text)); });
  }
  void error(std::string text) override {
    PooledBody::after(body_, [sink = sink_, text = std::move(text)]() mutable { sink->error(std::move(text)); });
  }
  void bytes(Bytes bytes) override {
    PooledBody::after(body_, [sink = sink_, bytes = std::move(bytes)]() mutable { sink->bytes(std::move(bytes)); });
  }
  bool reserve(std::uint64_t size) override { return sink_->reserve(size); }
  std::unique_ptr<AnswerRoom::Place> place(std::uint64_t size) override { return sink_->place(size); }
  void placed(std::unique_ptr<AnswerRoom::Place> place) override {
    // A std::function must be copyable: the place rides in a shared pointer.
    auto held = std::make_shared<std::unique_ptr<AnswerRoom::Place>>(std::move(place));
    PooledBody::after(body_, [sink = sink_, held] { sink->placed(std::move(*held)); });
  }

 private:
  std::shared_ptr<ReplySink> sink_;
  std::weak_ptr<PooledBody> body_;
};

// Where a call's body lies in the calls' pool, checked against the pool's bounds (the page
// wrote it); none when it lies outside.
std::optional<wire::PooledBytes> pooled_body(const wire::CallView& v, std::uint64_t pool_size) {
  wire::PooledBytes where;
  if (v.head.body_length != sizeof where) return std::nullopt;
  std::memcpy(&where, v.body, sizeof where);
  if (where.offset > pool_size || where.length > pool_size - where.offset) return std::nullopt;
  return where;
}

// False when the ring is not to be read any more.
bool ShellRing::take_call(const std::vector<std::uint8_t>& entry, std::uint32_t kind) {
  wire::CallView v;
  if (!view_) return false;
  if (!wire::read_call(entry, v)) {
    refuse_ring("a call whose parts do not add up");
    return false;
  }
  std::string_view name(v.name, v.head.name_length), json(v.json, v.head.json_length),
      headers(v.headers, v.head.headers_length);
  // A user message could not have carried a NUL inside its texts either.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  auto& impl = app_.impl();
  GtkShellWindow* window = calling_window(impl, view_);
  const std::string label = window ? window->label() : std::string();
  // A large body holds its room in the byte budget until the call is over; the page reuses
  // its range once the call is answered, so the body is copied out before any answer, or,
  // for a command that reads it in place, every answer waits until that command let go.
  const auto pooled = kind == wire::bytes_pooled ? pooled_body(v, pool_size_) : std::nullopt;
  const wire::PoolRange body_range = pooled ? wire::PoolRange{pooled->offset, pooled->length} : wire::PoolRange{0, 0};
  std::shared_ptr<ByteBudget::Share> body_share;
  if (window && pooled) body_share = impl.budget->take(label, pooled->length);
  const bool body_room = body_share != nullptr;
  std::shared_ptr<PooledBody> in_place;
  if (body_room && impl.body_in_place && impl.body_in_place(name))
    in_place = std::make_shared<PooledBody>(shared_from_this(), body_range, body_share);
  auto sink = std::make_unique<RingSink>(impl, label, shared_from_this(), v.head.token, std::move(body_share));
  auto answer = in_place ? std::make_shared<Answer>(std::make_unique<AfterBody>(std::move(sink), in_place))
                         : std::make_shared<Answer>(std::move(sink));
  if (!window) {
    answer->error(std::string(cannot_call));
  } else if (has_nul(name) || has_nul(json) || has_nul(headers) || (kind == wire::bytes_pooled && !pooled)) {
    answer->error(std::string(malformed_call));
  } else if (pooled && !body_room) {
    answer->error(std::string(busy_error));
  } else if (pooled) {
    CommandCall call;
    call.name = std::string(name);
    call.window = label;
    take_headers(call, headers);
    call.answer = std::move(answer);
    const std::uint8_t* from = wire::call_pool(base_) + pooled->offset;
    if (in_place) {
      call.payload = BodyView({from, std::size_t(pooled->length)}, std::move(in_place));
      dispatch(app_, std::move(call));
    } else {
      read_then_dispatch(app_, std::move(call),
                         [read = std::make_shared<BodyRead>(shared_from_this(), body_range), from,
                          length = pooled->length] { return std::optional<Bytes>(Bytes(from, from + length)); });
    }
  } else {
    CommandCall call;
    call.name = std::string(name);
    call.window = label;
    if (auto refusal = take_payload(call, kind, json, {v.body, v.head.body_length})) {
      answer->error(*refusal);
    } else {
      take_headers(call, headers);
      call.answer = std::move(answer);
      dispatch(app_, std::move(call));
    }
  }
  return view_ != nullptr;
}

void ShellRing::refuse_ring(const char* why) {
  g_warning("the call ring of a page was refused (%s); its calls take user messages now", why);
  // The page's later calls see it closed; answers still come on the answer ring.
  refused_ = true;
  wire::store32(wire::ring_header(base_)->closed, 1);
  // Calls the page wrote after the refused entry are never read: the page answers them
  // itself once it sees the ring closed, so it is woken whether it sleeps or not.
  (void)!::eventfd_write(page_wake_.get(), 1);
  // Nor are its releases: the ranges handed to it are forgotten, and the pool gives its
  // pages back once it is idle (answers already written are read well before).
  bool idle = false;
  {
    std::lock_guard lock(pool_m_);
    pool_open_ = false;
    answer_pool_.forget_handed();
    idle = answer_pool_.idle();
  }
  if (idle) trim_when_idle();
}

// The page asks for its ring: the area and both eventfds in the reply, or nothing when
// this page may not call or rings are off. A page that asks again (a new web process for
// the same view) gets a new ring; the old one stops.
void give_ring(GtkShellApp& app, WebKitWebView* view, WebKitUserMessage* message) {
  Fd area;
  auto ring = rings_wanted() && calling_window(app.impl(), view) ? ShellRing::make(app, view, area) : nullptr;
  GVariant* params = g_variant_new("(b)", ring != nullptr);
  if (!ring) {
    webkit_user_message_send_reply(message, webkit_user_message_new(wire::ring_message, params));
    return;
  }
  if (rings().count(view))
    end_ring(view, nullptr);
  else
    g_object_weak_ref(G_OBJECT(view), end_ring, view);
  rings()[view] = ring;
  ring->start();
  auto fds = adopt(g_unix_fd_list_new());
  for (int fd : {area.get(), ring->page_wake(), ring->shell_wake()}) g_unix_fd_list_append(fds.get(), fd, nullptr);
  webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(wire::ring_message, params, fds.get()));
}

// A release the page could not put on its full call ring. From a page without a ring it
// means nothing.
void take_release_message(WebKitWebView* view, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  auto ring = rings().find(view);
  if (ring == rings().end() || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::ring_release_signature)))
    return;
  wire::PooledBytes range{};
  guint64 offset = 0, length = 0;
  g_variant_get(params, "(tt)", &offset, &length);
  range.offset = offset;
  range.length = length;
  ring->second->take_release(range);
}

// The page took the bytes of a large answer. Taken from whatever page the window shows now:
// the extension names the answers its web process read, also for a document that went.
void take_answer_taken(GtkShellApp::Impl& impl, WebKitWebView* view, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  GtkShellWindow* window = impl.window_of(view);
  if (!window || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) return;
  guint64 id = 0;
  g_variant_get(params, "(t)", &id);
  held_answers().taken(id, window->label());
}

}  // namespace

void forget_answers_of(const std::string& window) { held_answers().forget(window); }

void end_ring_of(WebKitWebView* view) {
  if (!rings().count(view)) return;
  g_object_weak_unref(G_OBJECT(view), end_ring, view);
  end_ring(view, nullptr);
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  const std::string_view message_name = webkit_user_message_get_name(message);
  auto* app = static_cast<GtkShellApp*>(data);
  if (message_name == wire::ring_message) {
    give_ring(*app, view, message);
    return TRUE;
  }
  if (message_name == wire::ring_release_message) {
    take_release_message(view, message);
    return TRUE;
  }
  if (message_name == wire::answer_taken_message) {
    take_answer_taken(app->impl(), view, message);
    return TRUE;
  }
  if (message_name != wire::call_message) return FALSE;
  auto& impl = app->impl();
  GtkShellWindow* window = calling_window(impl, view);
  if (!window) {
    refuse(message, std::string(cannot_call));
    return TRUE;
  }
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::call_signature))) {
    refuse(message, std::string(malformed_call));
    return TRUE;
  }
  const char *name = nullptr, *json = nullptr, *headers = nullptr;
  guint32 kind = 0;
  GVariant* inline_raw = nullptr;
  g_variant_get(params, "(&s&s&su@ay)", &name, &json, &headers, &kind, &inline_raw);
  OwnedVariant inline_bytes(inline_raw);

  CommandCall call;
  call.name = name;
  call.window = window->label();
  int shared_fd = -1;
  std::uint64_t body_size = 0;
  std::shared_ptr<ByteBudget::Share> body_share;
  if (kind == wire::bytes_shared) {
    shared_fd = take_shared_fd(message);
    auto size = shared_fd >= 0 ? shared_size(shared_fd) : std::nullopt;
    if (!size) {
      if (shared_fd >= 0) ::close(shared_fd);
      refuse(message, "invalid: the body could not be read");
      return TRUE;
    }
    // Past the bound the call is refused at once: waiting would keep its shared memory.
    body_size = *size;
    body_share = impl.budget->take(call.window, body_size);
    if (!body_share) {
      ::close(shared_fd);
      refuse(message, std::string(busy_error));
      return TRUE;
    }
    call.payload = Bytes{};
  } else {
    gsize n = 0;
    auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(inline_bytes.get(), &n, 1));
    if (auto refusal = take_payload(call, kind, json, {p, n})) {
      refuse(message, *refusal);
      return TRUE;
    }
  }
  take_headers(call, headers);

  call.answer = std::make_shared<Answer>(std::make_unique<MessageSink>(impl, call.window, message, body_share));
  if (shared_fd < 0) {
    dispatch(*app, std::move(call));
    return TRUE;
  }
  read_then_dispatch(*app, std::move(call),
                     [fd = std::make_shared<Fd>(shared_fd), body_size] { return read_shared(fd->get(), body_size); });
  return TRUE;
}

}  // namespace kl::platform::gtk
