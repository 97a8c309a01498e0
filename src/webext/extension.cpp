// The shell's web-process extension. It hands the bridge script a private entry to the
// shell, and carries command calls and their answers on the page's call ring (shared
// memory, see ring.hpp), or as user messages where the ring has no room, is not there
// yet or is off; large raw bytes go through the ring's pools of bytes (byte_pool.hpp),
// or a memfd where there is no ring or no room in its pool.
//
// The entry exists only in the main frame of a document loaded from korvelin://localhost:
// frames, other origins and documents the page navigated to elsewhere get nothing. The
// shell checks every call again on its side, since a web process is never trusted.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd_io.hpp"
#include "bootstrap_script.hpp"  // generated from bootstrap.js
#include "byte_pool.hpp"
#include "fd_list.hpp"
#include "ring.hpp"
#include "wire.hpp"

namespace {

WebKitWebExtension* the_extension = nullptr;

constexpr const char* entry_origin = "korvelin://localhost/";

// What one document's entry needs to answer its calls. Attached to its page and replaced
// whenever the main frame gets a new window object, which releases the old document.
struct Entry {
  guint64 generation = 0;
  JSCContext* context = nullptr;
  JSCValue* settle = nullptr;
  JSCValue* array_buffer = nullptr;
  // A new document's calls take messages until the first one is answered. A ring call wakes
  // the shell through its eventfd, which can overtake WebKit's own word that the document
  // was committed: the shell would still see the page before it and refuse the call. A
  // message comes after that word, so once one is answered the ring is safe.
  bool ring_ready = false;
};

void free_entry(gpointer data) {
  auto* e = static_cast<Entry*>(data);
  g_clear_object(&e->settle);
  g_clear_object(&e->array_buffer);
  g_clear_object(&e->context);
  delete e;
}

constexpr const char* entry_key = "kl-entry";
guint64 next_generation = 1;

Entry* entry_of(WebKitWebPage* page, guint64 generation, const char* key = entry_key) {
  auto* e = static_cast<Entry*>(g_object_get_data(G_OBJECT(page), key));
  return e && e->generation == generation ? e : nullptr;
}

// Who a native send belongs to: the page by id (it may be gone by the time a call comes)
// and the document by generation.
struct Sender {
  guint64 page_id;
  guint64 generation;
};

struct Pending {
  guint64 page_id;
  guint64 generation;
  double id;
  std::uint64_t end = 0;           // on the ring: where its entry ends, in bytes ever written
  kl::wire::PoolRange body{0, 0};  // its large body's range of the calls' pool, if any
  std::uint64_t shared_body = 0;   // the size of its body in a memfd, if any
};

// Bodies in a memfd that a page sent and that are not answered yet, by page id. WebKit
// hands each memfd to the shell as its message arrives, before the shell can look at it and
// refuse it, so a page that sent faster than the shell refused would make the shell hold
// them all. Past the shell's bound on a window's bytes in flight (given at start), a body
// is refused here as the shell would refuse it; one body alone always goes.
std::uint64_t shared_bodies_bound = std::uint64_t(256) << 20;
std::unordered_map<guint64, std::uint64_t> shared_bodies_sent;

bool take_shared_body(guint64 page_id, std::uint64_t size) {
  auto& sent = shared_bodies_sent[page_id];
  if (sent > 0 && size > shared_bodies_bound - std::min(sent, shared_bodies_bound)) return false;
  sent += size;
  return true;
}

void give_back_shared_body(guint64 page_id, std::uint64_t size) {
  auto it = shared_bodies_sent.find(page_id);
  if (it == shared_bodies_sent.end()) return;
  it->second -= std::min(it->second, size);
  if (it->second == 0) shared_bodies_sent.erase(it);
}

// The shell's own answer when a window has no room for more bytes in flight.
constexpr const char* busy_answer = "busy: too many calls at once, try again";

// Settling runs the page's reactions to it (bootstrap.js), whatever they do: the entry may
// be gone when it returns, so what is used after the call is held here.
void settle(Entry* e, double id, unsigned kind, JSCValue* value) {
  JSCContext* context = JSC_CONTEXT(g_object_ref(e->context));
  JSCValue* r =
      jsc_value_function_call(e->settle, G_TYPE_DOUBLE, id, G_TYPE_UINT, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

// Settles many calls of `e` at once with their text answers, packed as the bootstrap reads
// them (bootstrap.js): one call into the page for all of them.
void settle_texts(Entry* e, const std::string& packed) {
  JSCContext* context = JSC_CONTEXT(g_object_ref(e->context));
  JSCValue* v = jsc_value_new_string(context, packed.c_str());
  JSCValue* r = jsc_value_function_call(e->settle, JSC_TYPE_VALUE, v, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(v);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

void settle_text(Entry* e, double id, unsigned kind, const char* text) {
  JSCValue* v = jsc_value_new_string(e->context, text);
  settle(e, id, kind, v);
  g_object_unref(v);
}

// A JS-allocated ArrayBuffer filled from `fill`: the web process will not take buffers
// over memory it does not own, so the one copy lands straight in the page's buffer.
template <class Fill>
JSCValue* new_buffer(Entry* e, std::size_t size, Fill fill) {
  JSCValue* buffer = jsc_value_constructor_call(e->array_buffer, G_TYPE_DOUBLE, double(size), G_TYPE_NONE);
  if (!buffer || jsc_context_get_exception(e->context) || !jsc_value_is_array_buffer(buffer)) {
    jsc_context_clear_exception(e->context);
    if (buffer) g_object_unref(buffer);
    return nullptr;
  }
  gsize length = 0;
  void* data = jsc_value_array_buffer_get_data(buffer, &length);
  if (length != size || (size > 0 && !fill(data))) {
    g_object_unref(buffer);
    return nullptr;
  }
  return buffer;
}

void name_back(guint64 page_id, guint32 kind, const void* bytes, gsize n);

// Settles the call `id` of `e` with an answer of the shell: JSON or error text, the
// bytes of a small raw answer, or the descriptor of a large one (taken and closed, and
// named back to the shell before the page's reactions run, whatever they then do).
void settle_answer(Entry* e, guint64 page_id, double id, guint32 kind, const char* text, const void* bytes, gsize n,
                   int fd) {
  if (kind == kl::wire::json || kind == kl::wire::error) {
    if (fd >= 0) ::close(fd);
    settle_text(e, id, kind, text);
    return;
  }
  JSCValue* buffer = nullptr;
  const char* failure = "error: out of memory";
  if (kind == kl::wire::bytes_inline) {
    buffer = new_buffer(e, n, [&](void* to) {
      std::memcpy(to, bytes, n);
      return true;
    });
  } else {
    off_t size = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    if (size >= 0 && std::uint64_t(size) <= kl::wire::max_body)
      buffer = new_buffer(e, std::size_t(size), [&](void* to) { return kl::read_all_at(fd, to, std::size_t(size)); });
    failure = "error: the answer's bytes could not be read";
  }
  if (fd >= 0) ::close(fd);
  name_back(page_id, kind, bytes, n);
  if (buffer) {
    settle(e, id, 1, buffer);
    g_object_unref(buffer);
  } else {
    settle_text(e, id, kl::wire::error, failure);
  }
}

// The first descriptor of a message, taken out of it; -1 when there is none.
int first_fd(WebKitUserMessage* message) { return kl::wire::take_first_fd(webkit_user_message_get_fd_list(message)); }

#if KL_TEST_BUILD
// Test builds: while set, the names of large answers taken are kept here rather than sent,
// so that a test can see them count as bytes in flight; by page id.
bool holding_back_names = false;
std::vector<std::pair<guint64, guint64>> names_held_back;
// While set, ranges of the answers' pool are never given back, as by a page that keeps
// them: a test can see what the shell does with ranges it will not have back.
bool keeping_answer_ranges = false;
#endif

void send_name_back(guint64 page_id, guint64 id) {
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, page_id);
  if (!page) return;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kl::wire::answer_taken_message, g_variant_new("(t)", id)), nullptr, nullptr,
      nullptr);
}

// Names a large answer back to the shell once its memfd was read and closed, whether or not
// anybody still waited for it: until then it counts among the window's bytes in flight.
void name_back(guint64 page_id, guint32 kind, const void* bytes, gsize n) {
  kl::wire::SharedAnswer named{};
  if (kind != kl::wire::bytes_shared || n != sizeof named) return;
  std::memcpy(&named, bytes, sizeof named);
#if KL_TEST_BUILD
  if (holding_back_names) {
    names_held_back.emplace_back(page_id, named.id);
    return;
  }
#endif
  send_name_back(page_id, named.id);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  give_back_shared_body(pending->page_id, pending->shared_body);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, pending->page_id);
  Entry* e = page ? entry_of(page, pending->generation) : nullptr;
  if (e) e->ring_ready = true;
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!reply) {
    if (e) settle_text(e, pending->id, kl::wire::error, error ? error->message : "error: no answer");
  } else if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kl::wire::answer_signature))) {
    if (e) settle_text(e, pending->id, kl::wire::error, "error: bad answer");
  } else {
    guint32 kind = 0;
    const char* text = nullptr;
    GVariant* inline_bytes = nullptr;
    g_variant_get(params, "(u&s@ay)", &kind, &text, &inline_bytes);
    gsize n = 0;
    const void* bytes = g_variant_get_fixed_array(inline_bytes, &n, 1);
    const int fd = kind == kl::wire::bytes_shared ? first_fd(reply) : -1;
    if (e) {
      settle_answer(e, pending->page_id, pending->id, kind, text, bytes, n, fd);
    } else {
      if (fd >= 0) ::close(fd);  // the document that called is gone: nobody waits for this answer
      name_back(pending->page_id, kind, bytes, n);
    }
    g_variant_unref(inline_bytes);
  }
  if (reply) g_object_unref(reply);
  g_clear_error(&error);
  delete pending;
}

// ---- The page's call ring ----

// The page's end of its ring, attached to the page; calls on it wait here by token.
struct PageRing {
  guint64 page_id = 0;
  void* base = nullptr;
  std::uint64_t pool_size = 0;
  kl::wire::BytePool call_pool;  // this side fills it; a range comes back with its call's answer
  guint trim_source = 0;
  std::uint64_t trim_mark = 0;
  int page_wake = -1, shell_wake = -1;
  guint source = 0;
  bool reading = false;      // the ring source is dispatching
  bool said_asleep = false;  // the ring source set page_asleep before the loop's poll
  guint64 next_token = 1;
  std::unordered_map<guint64, Pending> calls;
  std::vector<std::uint8_t> scratch;
};

constexpr const char* ring_key = "kl-ring";
constexpr const char* ring_asked_key = "kl-ring-asked";

// An idle pool gives its pages back after this long without a large call.
constexpr guint pool_trim_seconds = 2;

void free_ring(gpointer data) {
  auto* r = static_cast<PageRing*>(data);
  if (r->source) g_source_remove(r->source);
  if (r->trim_source) g_source_remove(r->trim_source);
  if (r->base) ::munmap(r->base, kl::wire::ring_area_size(r->pool_size));
  for (int fd : {r->page_wake, r->shell_wake})
    if (fd >= 0) ::close(fd);
  delete r;
}

PageRing* ring_of(WebKitWebPage* page) { return static_cast<PageRing*>(g_object_get_data(G_OBJECT(page), ring_key)); }

gboolean trim_call_pool(gpointer data) {
  auto* r = static_cast<PageRing*>(data);
  r->trim_source = 0;
  const std::uint64_t length = r->call_pool.trimmable(r->trim_mark);
  kl::wire::trim_pool(kl::wire::call_pool(r->base), length);
  if (!length && r->call_pool.idle() && r->call_pool.takes() != r->trim_mark) {
    r->trim_mark = r->call_pool.takes();
    r->trim_source = g_timeout_add_seconds(pool_trim_seconds, trim_call_pool, r);
  }
  return G_SOURCE_REMOVE;
}

// The call waiting for `token`, taken out; false when none (an answer to nobody). Its
// body's range is free again: the shell copied the body out before it answered.
bool take_pending(PageRing* r, guint64 token, Pending& out) {
  auto it = r->calls.find(token);
  if (it == r->calls.end()) return false;
  out = it->second;
  r->calls.erase(it);
  if (out.body.length && r->call_pool.give_back(out.body) && r->call_pool.idle() && !r->trim_source) {
    r->trim_mark = r->call_pool.takes();
    r->trim_source = g_timeout_add_seconds(pool_trim_seconds, trim_call_pool, r);
  }
  return true;
}

// Gives a range of the answers' pool back to the shell: on the call ring, or as a message
// when the ring is full. A closed ring's ranges matter no more.
void release_answer_range(PageRing* r, const kl::wire::PooledBytes& range) {
#if KL_TEST_BUILD
  if (keeping_answer_ranges) return;
#endif
  auto* header = kl::wire::ring_header(r->base);
  if (kl::wire::load32(header->closed)) return;
  const kl::wire::RingRelease release{0, kl::wire::release, range};
  if (kl::wire::call_ring(r->base).push(kl::wire::release, {{&release, sizeof release}})) {
    // Woken now, not at the next call: a pool left taken would not go idle.
    if (kl::wire::take_asleep(header->shell_asleep)) (void)!::eventfd_write(r->shell_wake, 1);
    return;
  }
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, r->page_id);
  if (!page) return;
  GVariant* params = g_variant_new("(tt)", guint64(range.offset), guint64(range.length));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kl::wire::ring_release_message, params), nullptr,
                                       nullptr, nullptr);
}

// A large answer in the answers' pool: one copy into a buffer of the page, then the range
// goes back to the shell whether or not anybody still waits for it.
void settle_pooled(PageRing* r, Entry* e, double id, const void* bytes, gsize n) {
  kl::wire::PooledBytes where{};
  const bool inside = n == sizeof where && (std::memcpy(&where, bytes, sizeof where), true) &&
                      where.offset <= r->pool_size && where.length <= r->pool_size - where.offset;
  if (!inside) {
    if (e) settle_text(e, id, kl::wire::error, "error: bad answer");
    return;
  }
  JSCValue* buffer = nullptr;
  if (e) {
    const std::uint8_t* from = kl::wire::answer_pool(r->base, r->pool_size) + where.offset;
    buffer = new_buffer(e, where.length, [&](void* to) {
      std::memcpy(to, from, where.length);
      return true;
    });
  }
  // Back before the page's reactions run: the next call they make may want the room.
  release_answer_range(r, where);
  if (!e) return;
  if (buffer) {
    settle(e, id, 1, buffer);
    g_object_unref(buffer);
  } else {
    settle_text(e, id, kl::wire::error, "error: out of memory");
  }
}

void settle_ring_call(PageRing* r, guint64 token, guint32 kind, const char* text, const void* bytes, gsize n, int fd) {
  Pending p{};
  WebKitWebPage* page = take_pending(r, token, p) ? webkit_web_extension_get_page(the_extension, p.page_id) : nullptr;
  Entry* e = page ? entry_of(page, p.generation) : nullptr;
  if (kind == kl::wire::bytes_pooled)
    settle_pooled(r, e, p.id, bytes, n);
  else if (e)
    settle_answer(e, r->page_id, p.id, kind, text, bytes, n, fd);
  else {
    if (fd >= 0) ::close(fd);
    name_back(r->page_id, kind, bytes, n);
  }
}

// The shell stopped reading the ring where its head stands (at an entry it refused, or
// wherever it was when the page's ring was replaced): calls whose entry ends past it will
// never be answered, so they are settled here, or their promises would wait forever.
// Calls before it were taken and are answered as usual.
void settle_unread(PageRing* r) {
  const std::uint64_t head = kl::wire::load(kl::wire::ring_header(r->base)->call_head);
  std::vector<guint64> unread;
  for (const auto& [token, call] : r->calls)
    if (call.end > head) unread.push_back(token);
  for (guint64 token : unread) settle_ring_call(r, token, kl::wire::error, kl::wire::ring_closed_error, nullptr, 0, -1);
}

// The JSON and error answers of one wake-up, waiting to be settled together: one call into
// the page for the lot instead of one per answer. Answers of other kinds, and texts the
// packing cannot carry, are settled one by one, after those waiting, so that calls are
// settled in the order their answers came.
struct TextAnswers {
  guint64 page_id = 0;
  guint64 generation = 0;
  std::string packed;
};

void settle_waiting(TextAnswers& batch) {
  if (batch.packed.empty()) return;
  std::string packed;
  packed.swap(batch.packed);
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, batch.page_id);
  if (Entry* e = page ? entry_of(page, batch.generation) : nullptr) settle_texts(e, packed);
}

// An integral id as the page's number prints it; false for any other (never made by the
// bootstrap, settled one by one).
bool print_id(double id, char (&out)[24]) {
  if (!(id >= 0 && id < 9007199254740992.0) || id != double(std::uint64_t(id))) return false;
  std::snprintf(out, sizeof out, "%llu", static_cast<unsigned long long>(id));
  return true;
}

// One answer read off the ring: settled now or put with those waiting.
void take_answer(PageRing* r, TextAnswers& batch, guint64 token, guint32 kind, const char* body, gsize length) {
  const bool text_kind = kind == kl::wire::json || kind == kl::wire::error;
  // A text stops at its first NUL, as it always did when handed over as a C string.
  const gsize n = text_kind ? ::strnlen(body, length) : 0;
  Pending p{};
  char id[24];
  if (text_kind && std::memchr(body, '\x1e', n) == nullptr && std::memchr(body, '\x1f', n) == nullptr &&
      g_utf8_validate(body, gssize(n), nullptr)) {
    if (!take_pending(r, token, p)) return;  // an answer to nobody
    if (print_id(p.id, id)) {
      if (batch.page_id != p.page_id || batch.generation != p.generation) {
        settle_waiting(batch);
        batch.page_id = p.page_id;
        batch.generation = p.generation;
      }
      batch.packed.append(id).append(1, '\x1f').append(kind == kl::wire::json ? "0" : "3").append(1, '\x1f');
      batch.packed.append(body, n).append(1, '\x1e');
      return;
    }
    settle_waiting(batch);
    WebKitWebPage* page = webkit_web_extension_get_page(the_extension, p.page_id);
    if (Entry* e = page ? entry_of(page, p.generation) : nullptr)
      settle_text(e, p.id, kind, std::string(body, n).c_str());
    return;
  }
  settle_waiting(batch);
  const bool raw = kind == kl::wire::bytes_inline || kind == kl::wire::bytes_pooled;
  const std::string text(raw ? "" : body, raw ? 0 : length);
  settle_ring_call(r, token, kind, text.c_str(), body, length, -1);
}

// Settling runs the page's reactions, which may make new calls whose answers come back
// within the same turn: a few more rounds are read at once, then the loop gets its turn.
constexpr int answer_rounds = 4;

gboolean read_answers(PageRing* r, bool woken) {
  auto* header = kl::wire::ring_header(r->base);
  auto ring = kl::wire::answer_ring(r->base);
  TextAnswers batch;
  // Awake from here on: answers written meanwhile are seen by the rounds below or by the
  // source's next look before the loop polls, so the shell writes no wake-up for them.
  // When it took the flag first, it wrote one (or is about to), taken off after the work.
  if (std::exchange(r->said_asleep, false) && !kl::wire::take_asleep(header->page_asleep)) woken = true;
  for (int round = 1;; ++round) {
    auto read = ring.drain(
        [&](std::uint32_t kind, const std::vector<std::uint8_t>& entry) {
          kl::wire::RingAnswer a;
          if (entry.size() < sizeof a) return false;
          std::memcpy(&a, entry.data(), sizeof a);
          if (a.length > entry.size() - sizeof a) return false;
          take_answer(r, batch, a.token, kind, reinterpret_cast<const char*>(entry.data()) + sizeof a, a.length);
          return true;
        },
        r->scratch);
    settle_waiting(batch);
    if (read == kl::wire::Ring::Read::malformed) {
      r->source = 0;
      return G_SOURCE_REMOVE;
    }
    if (kl::wire::load32(header->closed)) settle_unread(r);
    // Answers still there after the last round wait for the loop's next turn: the source
    // sees them before the loop polls.
    if (ring.empty() || round == answer_rounds) break;
  }
  if (woken) {
    eventfd_t ignored;
    (void)::eventfd_read(r->page_wake, &ignored);
  }
  return G_SOURCE_CONTINUE;
}

// The page's ring source: the loop's poll watches the page's eventfd, and before each poll
// the source says the page sleeps and looks at the answer ring itself, so answers written
// while the page was busy (its own turn, WebKit's timers) are read at the loop's next
// dispatch without a wake-up written, read or polled for.
struct RingSource {
  GSource base;
  PageRing* ring;
  gpointer fd_tag;
};

gboolean ring_source_prepare(GSource* source, gint* timeout) {
  PageRing* r = reinterpret_cast<RingSource*>(source)->ring;
  *timeout = -1;
  // Inside itself (a loop run while settling): the outer turn reads on when it is back.
  if (r->reading) return FALSE;
  // Asleep, then a look: an answer written meanwhile either sees the flag or is seen.
  if (!r->said_asleep) {
    kl::wire::store32(kl::wire::ring_header(r->base)->page_asleep, 1);
    r->said_asleep = true;
  }
  return !kl::wire::answer_ring(r->base).empty();
}

gboolean ring_source_check(GSource* source) {
  auto* s = reinterpret_cast<RingSource*>(source);
  if (g_source_query_unix_fd(source, s->fd_tag) & G_IO_IN) return TRUE;
  return !s->ring->reading && !kl::wire::answer_ring(s->ring->base).empty();
}

gboolean ring_source_dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<RingSource*>(source);
  PageRing* r = s->ring;
  const bool woken = (g_source_query_unix_fd(source, s->fd_tag) & G_IO_IN) != 0;
  // Woken inside itself (a loop run while settling): the outer turn reads on when it is
  // back, and the shell writes no wake-up meanwhile, as the page is not asleep.
  if (r->reading) {
    if (woken) {
      eventfd_t ignored;
      (void)::eventfd_read(r->page_wake, &ignored);
    }
    return G_SOURCE_CONTINUE;
  }
  r->reading = true;
  const gboolean again = read_answers(r, woken);
  r->reading = false;
  return again;
}

GSourceFuncs ring_source_funcs = {
    ring_source_prepare, ring_source_check, ring_source_dispatch, nullptr, nullptr, nullptr};

void on_ring_given(GObject* source, GAsyncResult* result, gpointer) {
  WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
  g_object_set_data(G_OBJECT(page), ring_asked_key, nullptr);
  if (!reply) return;
  GVariant* params = webkit_user_message_get_parameters(reply);
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  gboolean given = FALSE;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &given);
  if (given && fds && g_unix_fd_list_get_length(fds) == 3) {
    auto* r = new PageRing;
    r->page_id = webkit_web_page_get_id(page);
    int area = g_unix_fd_list_get(fds, 0, nullptr);
    r->page_wake = g_unix_fd_list_get(fds, 1, nullptr);
    r->shell_wake = g_unix_fd_list_get(fds, 2, nullptr);
    // The pools take what the area has beyond its rings, in two halves.
    struct stat st {};
    const bool sized = area >= 0 && ::fstat(area, &st) == 0 && std::uint64_t(st.st_size) > kl::wire::ring_rings_size;
    r->pool_size = sized ? (std::uint64_t(st.st_size) - kl::wire::ring_rings_size) / 2 : 0;
    void* base =
        sized && r->pool_size <= kl::wire::ring_pool_limit
            ? ::mmap(nullptr, kl::wire::ring_area_size(r->pool_size), PROT_READ | PROT_WRITE, MAP_SHARED, area, 0)
            : MAP_FAILED;
    if (area >= 0) ::close(area);
    r->base = base == MAP_FAILED ? nullptr : base;
    r->call_pool = kl::wire::BytePool(r->pool_size);
    if (r->base && kl::wire::ring_header(r->base)->magic == kl::wire::ring_magic &&
        kl::wire::ring_header(r->base)->capacity == kl::wire::ring_capacity &&
        kl::wire::ring_header(r->base)->pool_size == r->pool_size && r->page_wake >= 0 && r->shell_wake >= 0) {
      // It may recurse: GLib (2.74) blocks a source that may not while it dispatches, taking
      // its descriptor out of the poll and putting it back, which wakes the loop twice more
      // and costs it a turn per wake-up. The source keeps itself from running inside itself.
      GSource* source = g_source_new(&ring_source_funcs, sizeof(RingSource));
      reinterpret_cast<RingSource*>(source)->ring = r;
      reinterpret_cast<RingSource*>(source)->fd_tag = g_source_add_unix_fd(source, r->page_wake, G_IO_IN);
      // Read at the priority WebKit reads its own messages from the shell at (its "RunLoop
      // work"), so that a page calling without pause takes turns with WebKit's messages,
      // timers and drawing rather than keeping them waiting.
      g_source_set_priority(source, G_PRIORITY_HIGH_IDLE);
      g_source_set_can_recurse(source, TRUE);
      r->source = g_source_attach(source, nullptr);
      g_source_unref(source);
      g_object_set_data_full(G_OBJECT(page), ring_key, r, free_ring);
    } else {
      free_ring(r);
    }
  }
  g_object_unref(reply);
}

// Asks the shell for this page's ring when it has none (or one the shell closed), one
// question at a time; calls take messages until it comes.
void ask_for_ring(WebKitWebPage* page) {
  PageRing* r = ring_of(page);
  if (r && !kl::wire::load32(kl::wire::ring_header(r->base)->closed)) return;
  if (g_object_get_data(G_OBJECT(page), ring_asked_key)) return;
  g_object_set_data(G_OBJECT(page), ring_asked_key, GINT_TO_POINTER(1));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kl::wire::ring_message, nullptr), nullptr,
                                       on_ring_given, nullptr);
}

// An answer the shell sent as a message because it did not fit the ring.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kl::wire::ring_answer_message) != 0) return FALSE;
  PageRing* r = ring_of(page);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kl::wire::ring_answer_signature))) return TRUE;
  guint64 token = 0;
  guint32 kind = 0;
  const char* text = nullptr;
  GVariant* inline_bytes = nullptr;
  g_variant_get(params, "(tu&s@ay)", &token, &kind, &text, &inline_bytes);
  gsize n = 0;
  const void* bytes = g_variant_get_fixed_array(inline_bytes, &n, 1);
  const int fd = kind == kl::wire::bytes_shared ? first_fd(message) : -1;
  if (r) {
    settle_ring_call(r, token, kind, text, bytes, n, fd);
  } else {
    if (fd >= 0) ::close(fd);
    name_back(webkit_web_page_get_id(page), kind, bytes, n);
  }
  g_variant_unref(inline_bytes);
  return TRUE;
}

// Puts a call on the ring; false when it is not there, closed or full now, and the call
// takes a message instead.
bool send_on_ring(WebKitWebPage* page, const Sender& sender, double id, const char* name, const char* json,
                  const char* headers, guint32 kind, const void* bytes, gsize size, kl::wire::PoolRange body = {0, 0}) {
  PageRing* r = ring_of(page);
  if (!r || kl::wire::load32(kl::wire::ring_header(r->base)->closed)) return false;
  const std::size_t name_length = std::strlen(name), json_length = std::strlen(json),
                    headers_length = std::strlen(headers);
  if (name_length + json_length + headers_length + size >= kl::wire::ring_entry_limit) return false;
  kl::wire::RingCall head{0,
                          kind,
                          r->next_token,
                          std::uint32_t(name_length),
                          std::uint32_t(json_length),
                          std::uint32_t(headers_length),
                          std::uint32_t(size)};
  auto ring = kl::wire::call_ring(r->base);
  if (!ring.push(
          kind,
          {{&head, sizeof head}, {name, name_length}, {json, json_length}, {headers, headers_length}, {bytes, size}}))
    return false;
  r->calls.emplace(r->next_token++, Pending{sender.page_id, sender.generation, id, kl::wire::load(*ring.tail), body});
  if (kl::wire::take_asleep(kl::wire::ring_header(r->base)->shell_asleep)) (void)!::eventfd_write(r->shell_wake, 1);
  return true;
}

// Puts a large body into a range of the calls' pool (its one copy) and the call on the
// ring; false when there is no ring, no range free or no room on the ring now, and the
// body takes a memfd instead.
bool send_pooled(WebKitWebPage* page, const Sender& sender, double id, const char* name, const char* headers,
                 const void* bytes, gsize size) {
  PageRing* r = ring_of(page);
  if (!r || kl::wire::load32(kl::wire::ring_header(r->base)->closed)) return false;
  auto range = r->call_pool.take(size);
  if (!range) return false;
  std::memcpy(kl::wire::call_pool(r->base) + range->offset, bytes, size);
  const kl::wire::PooledBytes where{range->offset, range->length};
  if (send_on_ring(page, sender, id, name, "", headers, kl::wire::bytes_pooled, &where, sizeof where, *range)) {
    r->call_pool.hand(*range);
    return true;
  }
  r->call_pool.take_back(*range);
  return false;
}

// Pointer and length of the bytes of an ArrayBuffer or Uint8Array value.
bool bytes_of(JSCValue* v, const void** data, gsize* size) {
  if (jsc_value_is_array_buffer(v)) {
    *data = jsc_value_array_buffer_get_data(v, size);
    return true;
  }
  if (jsc_value_is_typed_array(v)) {
    gsize count = 0;
    *data = jsc_value_typed_array_get_data(v, &count);
    *size = jsc_value_typed_array_get_size(v);
    return true;
  }
  return false;
}

// Carries one call the page made: on the ring when it may and there is room now, or else as
// a user message. Not for bodies already in the pool.
void send_call(WebKitWebPage* page, Entry* e, const Sender& sender, double id, const char* name, const char* json,
               const char* headers, guint32 wire_kind, const void* bytes, gsize size, GUnixFDList* fds,
               std::uint64_t shared_body = 0) {
  if (wire_kind != kl::wire::bytes_shared && e->ring_ready &&
      send_on_ring(page, sender, id, name, json, headers, wire_kind, bytes, size))
    return;
  GVariant* inline_bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, wire_kind == kl::wire::bytes_inline ? bytes : nullptr,
                                wire_kind == kl::wire::bytes_inline ? size : 0, 1);
  GVariant* params = g_variant_new("(sssu@ay)", name, json, headers, wire_kind, inline_bytes);
  WebKitUserMessage* message = fds ? webkit_user_message_new_with_fd_list(kl::wire::call_message, params, fds)
                                   : webkit_user_message_new(kl::wire::call_message, params);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer,
                                       new Pending{sender.page_id, sender.generation, id, 0, {0, 0}, shared_body});
}

// send(id, name, kind, body, headers) of the bootstrap.
void on_send(GPtrArray* args, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, sender->page_id);
  Entry* e = page ? entry_of(page, sender->generation) : nullptr;
  if (!e || args->len < 5) return;
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  double id = jsc_value_to_double(arg(0));
  char* name = jsc_value_to_string(arg(1));
  int kind = jsc_value_to_int32(arg(2));
  char* headers = jsc_value_to_string(arg(4));

  char* json = nullptr;
  const void* bytes = nullptr;
  gsize size = 0;
  GUnixFDList* fds = nullptr;
  guint32 wire_kind = kl::wire::json;
  const char* failure = nullptr;
  std::uint64_t shared_body = 0;
  if (kind == 0) {
    json = jsc_value_to_string(arg(3));
  } else if (!bytes_of(arg(3), &bytes, &size)) {
    failure = "invalid: the body is not bytes";
  } else if (size > kl::wire::max_body) {
    failure = "invalid: the body is too large";
  } else if (size <= kl::wire::inline_limit) {
    wire_kind = kl::wire::bytes_inline;
  } else if (e->ring_ready && send_pooled(page, *sender, id, name ? name : "", headers ? headers : "{}", bytes, size)) {
    wire_kind = kl::wire::bytes_pooled;
  } else if (!take_shared_body(sender->page_id, size)) {
    failure = busy_answer;
  } else {
    wire_kind = kl::wire::bytes_shared;
    shared_body = size;
    int fd = memfd_create("kl-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || kl::write_all(fd, bytes, size) != 0) {
      failure = "error: the body could not be handed over";
      give_back_shared_body(sender->page_id, std::exchange(shared_body, 0));
    } else {
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
      fds = g_unix_fd_list_new();
      g_unix_fd_list_append(fds, fd, nullptr);
    }
    if (fd >= 0) ::close(fd);
    size = 0;
  }

  if (failure) {
    jsc_context_throw(e->context, failure);
  } else if (wire_kind == kl::wire::bytes_pooled) {
    // On its way.
  } else {
    send_call(page, e, *sender, id, name ? name : "", json ? json : "", headers ? headers : "{}", wire_kind, bytes,
              size, fds, shared_body);
  }
  if (fds) g_object_unref(fds);
  g_free(name);
  g_free(headers);
  g_free(json);
}

// sendMany(calls) of the bootstrap: calls with JSON text, packed as `id US name US json US
// headers RS` each (see bootstrap.js), carried one by one as a send of each would.
void on_send_many(const char* calls, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, sender->page_id);
  Entry* e = page ? entry_of(page, sender->generation) : nullptr;
  if (!e || !calls) return;
  std::string text(calls);
  char* at = text.data();
  char* const end = at + text.size();
  while (at < end) {
    char* parts[4];
    char* p = at;
    int n = 0;
    for (; n < 4 && p < end; ++n) {
      parts[n] = p;
      char* stop = static_cast<char*>(std::memchr(p, n < 3 ? '\x1f' : '\x1e', std::size_t(end - p)));
      if (!stop) return;
      *stop = '\0';
      p = stop + 1;
    }
    if (n < 4) return;
    at = p;
    send_call(page, e, *sender, g_ascii_strtod(parts[0], nullptr), parts[1], parts[2], parts[3], kl::wire::json,
              nullptr, 0, nullptr);
  }
}

// Runs `script`, a function of the native `send` (and `sendMany`, a function of one text,
// when given), in the frame's world, and keeps what it gives back: the function that settles
// calls. None when that fails.
Entry* make_entry(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, const char* script,
                  gssize script_size, GCallback send_fn, GCallback send_many_fn = nullptr) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* e = new Entry;
  e->generation = next_generation++;
  e->context = context;
  JSCValue* make = jsc_context_evaluate(context, script, script_size);
  auto sender = [&] { return new Sender{webkit_web_page_get_id(page), e->generation}; };
  auto drop_sender = [](gpointer p) { delete static_cast<Sender*>(p); };
  JSCValue* send = jsc_value_new_function_variadic(context, nullptr, send_fn, sender(), drop_sender, G_TYPE_NONE);
  JSCValue* send_many = send_many_fn ? jsc_value_new_function(context, nullptr, send_many_fn, sender(), drop_sender,
                                                              G_TYPE_NONE, 1, G_TYPE_STRING)
                                     : jsc_value_new_undefined(context);
  e->settle = jsc_value_function_call(make, JSC_TYPE_VALUE, send, JSC_TYPE_VALUE, send_many, G_TYPE_NONE);
  g_object_unref(send_many);
  g_object_unref(send);
  g_object_unref(make);
  if (!e->settle || !jsc_value_is_function(e->settle)) {
    free_entry(e);
    return nullptr;
  }
  return e;
}

#if KL_TEST_BUILD
// Test builds only: every main-frame document, whatever its origin or window, gets
// __klTestRawCall(call), which sends one call message exactly as described, however
// malformed, so that the tests can see the shell's own refusals; it resolves with the
// reply's kind and text. The description: shape ("wrong" for parameters of another type), name,
// json, headers, kind, fd ("" none, "body" a 100,000-byte body, "unreadable" a
// write-only one, "huge" one past the largest body).
constexpr const char* test_entry_key = "kl-test-entry";

constexpr const char* test_bootstrap = R"JS((function (send) {
  'use strict';
  const pending = Object.create(null);
  let next = 1;
  // Configurable: a pop-up's first document keeps its window object for the page it then
  // loads, and the hook is defined again for that page.
  Object.defineProperty(globalThis, '__klTestRawCall', {
    configurable: true, enumerable: false,
    value: function (described) {
      return new Promise(function (resolve) {
        const id = next++;
        pending[id] = resolve;
        send(id, String(described.shape || ''), String(described.name || ''), String(described.json || ''),
             String(described.headers || '{}'), described.kind | 0, String(described.fd || ''));
      });
    },
  });
  return function (id, kind, text) {
    const p = pending[id];
    delete pending[id];
    if (p !== undefined) p({ kind: kind, text: text });
  };
}))JS";

// A memfd of the kind the description names, or -1.
int test_body_fd(const char* fd_kind) {
  if (!*fd_kind) return -1;
  int fd = memfd_create("kl-test-body", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (std::strcmp(fd_kind, "huge") == 0) {
    // Sparse: no memory behind it.
    if (ftruncate(fd, off_t(kl::wire::max_body + 1)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static char body[100000];
  std::memset(body, 7, sizeof body);
  if (kl::write_all(fd, body, sizeof body) != 0) {
    ::close(fd);
    return -1;
  }
  if (std::strcmp(fd_kind, "unreadable") != 0) return fd;
  // The same file, open for writing only: its size is there, its bytes cannot be read.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int write_only = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
  ::close(fd);
  return write_only;
}

void on_test_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, pending->page_id);
  Entry* e = page ? entry_of(page, pending->generation, test_entry_key) : nullptr;
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (e) {
    guint32 kind = kl::wire::error;
    const char* text = "no answer";
    GVariant* bytes = nullptr;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(kl::wire::answer_signature)))
      g_variant_get(params, "(u&s@ay)", &kind, &text, &bytes);
    settle_text(e, pending->id, kind, text);
    if (bytes) g_variant_unref(bytes);
  }
  if (reply) g_object_unref(reply);
  delete pending;
}

void on_test_send(GPtrArray* args, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, sender->page_id);
  Entry* e = page ? entry_of(page, sender->generation, test_entry_key) : nullptr;
  if (!e || args->len < 7) return;
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  double id = jsc_value_to_double(arg(0));
  char* shape = jsc_value_to_string(arg(1));
  char* name = jsc_value_to_string(arg(2));
  char* json = jsc_value_to_string(arg(3));
  char* headers = jsc_value_to_string(arg(4));
  guint32 kind = guint32(jsc_value_to_int32(arg(5)));
  char* fd_kind = jsc_value_to_string(arg(6));

  GVariant* params;
  if (std::strcmp(shape, "wrong") == 0) {
    params = g_variant_new("(s)", name);
  } else {
    GVariant* no_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    params = g_variant_new("(sssu@ay)", name, json, headers, kind, no_bytes);
  }
  GUnixFDList* fds = nullptr;
  int fd = test_body_fd(fd_kind);
  if (fd >= 0) {
    fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, fd, nullptr);
    ::close(fd);
  }
  WebKitUserMessage* message = fds ? webkit_user_message_new_with_fd_list(kl::wire::call_message, params, fds)
                                   : webkit_user_message_new(kl::wire::call_message, params);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_test_answer,
                                       new Pending{sender->page_id, sender->generation, id});
  if (fds) g_object_unref(fds);
  for (char* text : {shape, name, json, headers, fd_kind}) g_free(text);
}

// __klTestRingEntry(words, advance, quiet): writes the 32-bit words as they are where the
// page's call ring's next entry goes, moves the ring's end on by `advance` bytes (the words'
// own size when negative) and wakes the shell unless `quiet`, so that a test can write a
// call behind the entry before the shell looks; false when the page has no ring now.
JSCValue* on_test_ring_entry(GPtrArray* args, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, sender->page_id);
  Entry* e = page ? entry_of(page, sender->generation, test_entry_key) : nullptr;
  if (!e) return nullptr;
  PageRing* r = ring_of(page);
  if (!r || args->len < 2 || kl::wire::load32(kl::wire::ring_header(r->base)->closed))
    return jsc_value_new_boolean(e->context, FALSE);
  auto* words = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  double advance = jsc_value_to_double(static_cast<JSCValue*>(g_ptr_array_index(args, 1)));
  JSCValue* length_value = jsc_value_object_get_property(words, "length");
  const guint count = guint(jsc_value_to_int32(length_value));
  g_object_unref(length_value);
  auto ring = kl::wire::call_ring(r->base);
  const std::uint64_t tail = kl::wire::load(*ring.tail);
  const std::uint32_t at = std::uint32_t(tail & (ring.capacity - 1));
  for (guint i = 0; i < count && at + 4 * (i + 1) <= ring.capacity; ++i) {
    JSCValue* w = jsc_value_object_get_property_at_index(words, i);
    const std::uint32_t word = std::uint32_t(std::int64_t(jsc_value_to_double(w)));
    g_object_unref(w);
    std::memcpy(ring.data + at + 4 * i, &word, 4);
  }
  kl::wire::store(*ring.tail, tail + std::uint64_t(advance < 0 ? 4.0 * count : advance));
  const bool quiet = args->len > 2 && jsc_value_to_boolean(static_cast<JSCValue*>(g_ptr_array_index(args, 2)));
  if (!quiet && kl::wire::take_asleep(kl::wire::ring_header(r->base)->shell_asleep))
    (void)!::eventfd_write(r->shell_wake, 1);
  return jsc_value_new_boolean(e->context, TRUE);
}

// __klTestHoldNames(hold): while true, the names of large answers taken are held back
// rather than sent to the shell; false sends what was held.
void on_test_hold_names(gboolean hold, gpointer) {
  holding_back_names = hold;
  if (hold) return;
  for (auto [page_id, id] : std::exchange(names_held_back, {})) send_name_back(page_id, id);
}

// __klTestKeepAnswerRanges(keep): while true, ranges of the answers' pool are not given back.
void on_test_keep_answer_ranges(gboolean keep, gpointer) { keeping_answer_ranges = keep; }

void add_test_entry(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame) {
  g_object_set_data(G_OBJECT(page), test_entry_key, nullptr);
  Entry* e = make_entry(world, page, frame, test_bootstrap, -1, G_CALLBACK(on_test_send));
  if (!e) return;
  g_object_set_data_full(G_OBJECT(page), test_entry_key, e, free_entry);
  JSCValue* raw = jsc_value_new_function_variadic(
      e->context, nullptr, G_CALLBACK(on_test_ring_entry), new Sender{webkit_web_page_get_id(page), e->generation},
      [](gpointer p) { delete static_cast<Sender*>(p); }, JSC_TYPE_VALUE);
  jsc_context_set_value(e->context, "__klTestRingEntry", raw);
  g_object_unref(raw);
  JSCValue* hold = jsc_value_new_function(e->context, nullptr, G_CALLBACK(on_test_hold_names), nullptr, nullptr,
                                          G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  jsc_context_set_value(e->context, "__klTestHoldNames", hold);
  g_object_unref(hold);
  JSCValue* keep = jsc_value_new_function(e->context, nullptr, G_CALLBACK(on_test_keep_answer_ranges), nullptr, nullptr,
                                          G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  jsc_context_set_value(e->context, "__klTestKeepAnswerRanges", keep);
  g_object_unref(keep);
}
#endif

// Pages the shell opened as pop-ups for a page's new-window request: never an entry there.
// The shell names each one as it makes it, before the pop-up's first document loads.
std::set<guint64> popup_pages;

gboolean on_extension_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kl::wire::popup_message) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) {
    guint64 id = 0;
    g_variant_get(params, "(t)", &id);
    popup_pages.insert(id);
  }
  return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  // Whatever the new document is, the old one's entry is over.
  g_object_set_data(G_OBJECT(page), entry_key, nullptr);
#if KL_TEST_BUILD
  add_test_entry(world, page, frame);
#endif
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !g_str_has_prefix(uri, entry_origin)) return;
  if (popup_pages.count(webkit_web_page_get_id(page))) return;

  Entry* e = make_entry(world, page, frame, reinterpret_cast<const char*>(kl::webext::bootstrap_script),
                        kl::webext::bootstrap_script_size, G_CALLBACK(on_send), G_CALLBACK(on_send_many));
  if (!e) {
    g_warning("klwebext: the entry could not be set up");
    return;
  }
  e->array_buffer = jsc_context_evaluate(e->context, "ArrayBuffer", -1);
  g_object_set_data_full(G_OBJECT(page), entry_key, e, free_entry);
  ask_for_ring(page);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

// The shell gives the bound on a window's bytes in flight, "(t)".
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* given) {
  auto* data = const_cast<GVariant*>(given);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE(kl::wire::extension_data_signature))) {
    guint64 bound = 0;
    g_variant_get(data, kl::wire::extension_data_signature, &bound);
    if (bound > 0) shared_bodies_bound = bound;
  }
  the_extension = extension;
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_extension_message), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
