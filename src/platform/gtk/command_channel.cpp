// The shell's side of the command entry: calls arrive from the web-process extension as
// user messages on the calling window's webview; answers go back as their replies, with
// large raw bytes in a memfd.
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fd_io.hpp"
#include "base/json_strict.hpp"
#include "platform/commands.hpp"
#include "platform/gtk/backend.hpp"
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
int take_shared_fd(WebKitUserMessage* message) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds) return -1;
  gint count = 0;
  gint* taken = g_unix_fd_list_steal_fds(fds, &count);
  int fd = count > 0 ? taken[0] : -1;
  for (gint i = 1; i < count; ++i) ::close(taken[i]);
  g_free(taken);
  return fd;
}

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

// One page promise. WebKit's message belongs to the event-loop thread, so answers made
// elsewhere are carried there; the bytes of a large answer are put into shared memory on
// the answering thread first, or on the blocking pool when that is the event-loop thread.
// The call's large body and answer hold a share of the bytes in flight until they are
// given back: the body when the call is over, the answer once handed to the page.
class MessageSink final : public ReplySink {
 public:
  using Share = std::shared_ptr<ByteBudget::Share>;

  MessageSink(GtkShellApp::Impl& impl, std::string window, WebKitUserMessage* message, Share body)
      : loop_(impl.loop),
        runtime_(impl.runtime),
        budget_(impl.budget),
        window_(std::move(window)),
        message_(share(message)),
        share_(std::move(body)) {}

  ~MessageSink() override {
    // The last reference must go on the event-loop thread too.
    if (loop_->on_loop()) return;
    auto* raw = message_.release();
    loop_->post([raw] { g_object_unref(raw); });
  }

  void json_text(std::string text) override { reply(wire::json, std::move(text), {}, -1); }
  void error(std::string text) override { reply(wire::error, std::move(text), {}, -1); }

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
      reply(wire::bytes_inline, {}, std::move(bytes), -1);
      return;
    }
    Share room = answer_share(bytes.size());
    if (!room) {
      reply(wire::error, std::string(busy_error), {}, -1);
      return;
    }
    auto message = share(message_.get()).release();
    auto work = [loop = loop_, message, room, bytes = std::move(bytes)]() mutable {
      hand_over(loop, message, std::move(bytes), std::move(room));
    };
    if (!loop_->on_loop()) {
      work();
      return;
    }
    // Filling shared memory with many MiB takes a while: never on the event-loop thread.
    if (runtime_.spawn_blocking(std::move(work))) return;
    g_object_unref(message);  // the hand-over will not run
    reply(wire::error, std::string(busy_error), {}, -1);
  }

 private:
  // The share that covers an answer of `size` bytes, grown when the handler took less
  // room beforehand; none when there is no room now.
  Share answer_share(std::uint64_t size) {
    std::lock_guard lock(m_);
    if (!share_) share_ = budget_->take(window_, 0);
    if (size > answer_room_ && !share_->grow(size - answer_room_)) return nullptr;
    answer_room_ = std::max(answer_room_, size);
    return share_;
  }

  // Puts the bytes into a sealed memfd and replies with it on the event-loop thread. The
  // share goes with the descriptor until the reply has taken it.
  static void hand_over(const std::shared_ptr<EventLoop>& loop, WebKitUserMessage* message, Bytes bytes, Share room) {
    int fd = memfd_create("kl-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    bool written = fd >= 0 && write_all(fd, bytes.data(), bytes.size()) == 0;
    bytes = Bytes{};
    if (written) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    if (!written && fd >= 0) ::close(fd);
    loop->post([message, fd = written ? fd : -1, room = std::move(room)] {
      auto owned = adopt(message);
      if (fd >= 0)
        deliver(owned.get(), wire::bytes_shared, {}, {}, fd);
      else
        deliver(owned.get(), wire::error, "error: the answer's bytes could not be handed over", {}, -1);
    });
  }

  void reply(guint32 kind, std::string text, Bytes inline_bytes, int fd) {
    if (loop_->on_loop()) {
      deliver(message_.get(), kind, text, inline_bytes, fd);
      return;
    }
    auto message = share(message_.get()).release();
    loop_->post([message, kind, text = std::move(text), inline_bytes = std::move(inline_bytes), fd] {
      auto owned = adopt(message);
      deliver(owned.get(), kind, text, inline_bytes, fd);
    });
  }

  static void deliver(WebKitUserMessage* message, guint32 kind, const std::string& text, const Bytes& inline_bytes,
                      int fd) {
    send_reply(message, kind, text, kind == wire::bytes_inline ? &inline_bytes : nullptr, fd);
    if (fd >= 0) ::close(fd);
  }

  std::shared_ptr<EventLoop> loop_;
  Runtime& runtime_;
  std::shared_ptr<ByteBudget> budget_;
  std::string window_;
  Owned<WebKitUserMessage> message_;
  std::mutex m_;
  Share share_;  // the body's bytes, then the answer's too
  std::uint64_t answer_room_ = 0;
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

}  // namespace

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  if (std::string_view(webkit_user_message_get_name(message)) != wire::call_message) return FALSE;
  auto* app = static_cast<GtkShellApp*>(data);
  auto& impl = app->impl();
  GtkShellWindow* window = impl.window_of(view);
  // The extension offers the entry only where it may be used; this checks again, since
  // whatever runs in a web process could send this message.
  if (!window || !window->bridged() || !from_app_page(view)) {
    refuse(message, "not_allowed: this page cannot call the shell");
    return TRUE;
  }
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::call_signature))) {
    refuse(message, "invalid: malformed call");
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
  if (kind == wire::json) {
    auto args = parse_json_within(json, page_arguments_bounds);
    if (!args) {
      refuse(message, "invalid: the arguments are not JSON");
      return TRUE;
    }
    call.payload = std::move(*args);
  } else if (kind == wire::bytes_inline) {
    gsize n = 0;
    auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(inline_bytes.get(), &n, 1));
    call.payload = Bytes(p, p + n);
  } else if (kind == wire::bytes_shared) {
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
    refuse(message, "invalid: malformed call");
    return TRUE;
  }
  // Headers past the pages' bounds count as none, as headers that are not JSON do.
  auto head = parse_json_within(headers, page_arguments_bounds);
  if (head && head->is_object())
    for (const auto& [k, v] : head->items())
      if (v.is_string()) call.headers.set(k, v.get<std::string>());

  call.answer = std::make_shared<Answer>(std::make_unique<MessageSink>(impl, call.window, message, body_share));
  if (shared_fd < 0) {
    dispatch(*app, std::move(call));
    return TRUE;
  }
  // Reading many MiB out of shared memory takes a while: on the blocking pool, then back
  // to this thread, where calls are routed.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto read_then_dispatch = [loop = impl.loop, app, owned, shared_fd, body_size] {
    auto body = read_shared(shared_fd, body_size);
    ::close(shared_fd);
    if (!body) {
      owned->answer->error("invalid: the body could not be read");
      return;
    }
    owned->payload = std::move(*body);
    loop->post([app, owned] { dispatch(*app, std::move(*owned)); });
  };
  if (!impl.runtime.spawn_blocking(read_then_dispatch)) {
    ::close(shared_fd);
    owned->answer->error(std::string(busy_error));
  }
  return TRUE;
}

}  // namespace kl::platform::gtk
