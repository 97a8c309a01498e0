// The app scheme: each request is copied out of WebKit on the event-loop thread, answered
// on the runtime's blocking pool (a full pool answers 503), and handed back to WebKit on
// the event-loop thread (WebKit's request objects belong to that thread).
#include <libsoup/soup.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "platform/gtk/backend.hpp"

// A stream over an open file that answers every read at once. WebKit pulls a scheme
// answer 8 KiB at a time; GIO's file and descriptor streams send each such read through
// a thread or a poll source, which made large files several times slower than memory.
// Reading a local file is quick enough to do in place.
extern "C" {
struct KlFileStream {
  GInputStream parent;
  int fd;
  goffset offset;
};
struct KlFileStreamClass {
  GInputStreamClass parent_class;
};
}

G_DEFINE_TYPE(KlFileStream, kl_file_stream, G_TYPE_INPUT_STREAM)

static gssize kl_file_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<KlFileStream*>(stream);
  for (;;) {
    ssize_t n = ::pread(self->fd, buffer, count, self->offset);
    if (n >= 0) {
      self->offset += n;
      return n;
    }
    if (errno == EINTR) continue;
    int code = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
    return -1;
  }
}

static void kl_file_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                                      GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  GError* error = nullptr;
  gssize n = kl_file_stream_read(stream, buffer, count, cancellable, &error);
  if (n < 0)
    g_task_return_error(task, error);
  else
    g_task_return_int(task, n);
  g_object_unref(task);
}

static gssize kl_file_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

static gboolean kl_file_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<KlFileStream*>(stream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

static void kl_file_stream_finalize(GObject* object) {
  kl_file_stream_close(G_INPUT_STREAM(object), nullptr, nullptr);
  G_OBJECT_CLASS(kl_file_stream_parent_class)->finalize(object);
}

static void kl_file_stream_class_init(KlFileStreamClass* klass) {
  auto* stream_class = G_INPUT_STREAM_CLASS(klass);
  stream_class->read_fn = kl_file_stream_read;
  stream_class->read_async = kl_file_stream_read_async;
  stream_class->read_finish = kl_file_stream_read_finish;
  stream_class->close_fn = kl_file_stream_close;
  G_OBJECT_CLASS(klass)->finalize = kl_file_stream_finalize;
}

static void kl_file_stream_init(KlFileStream* self) {
  self->fd = -1;
  self->offset = 0;
}

namespace kl::platform::gtk {

namespace {

// Takes over `fd`.
Owned<GInputStream> file_stream(int fd) {
  auto* stream = static_cast<KlFileStream*>(g_object_new(kl_file_stream_get_type(), nullptr));
  stream->fd = fd;
  return adopt(G_INPUT_STREAM(stream));
}

struct Opened {
  SchemeResponse response;
  int fd = -1;  // the streamed file, when the answer names one
};

SchemeRequest copy_request(WebKitURISchemeRequest* request) {
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  r.uri = uri ? uri : "";
  GUri* parsed = g_uri_parse(r.uri.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed) {
    r.path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
  }
  if (r.path.empty()) r.path = "/";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) { static_cast<Headers*>(data)->set(name, value); },
        &r.headers);
  }
  return r;
}

Opened answer_on_this_thread(const SchemeHandler& handler, const SchemeRequest& request) {
  Opened out{handler(request)};
  if (out.response.file && !out.response.head_only) {
    out.fd = ::open(out.response.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (out.fd < 0) {
      // Found a moment ago and now unreadable: the same answer as a failed read.
      SchemeResponse failed;
      failed.status = 500;
      failed.reason = "Internal Server Error";
      for (const auto& h : out.response.headers)
        if (h.first != "Content-Type" && h.first != "X-Content-Type-Options" && h.first != "Cache-Control")
          failed.headers.push_back(h);
      out.response = std::move(failed);
    }
  }
  return out;
}

void finish(WebKitURISchemeRequest* request, Opened opened) {
  SchemeResponse& r = opened.response;
  Owned<GInputStream> stream;
  gint64 length = 0;
  if (opened.fd >= 0) {
    stream = file_stream(opened.fd);
    length = gint64(r.file_size);
  } else {
    Bytes body = r.head_only ? Bytes{} : std::move(r.body);
    length = gint64(body.size());
    auto* held = new Bytes(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, held);
    stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
  }
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), guint(r.status), r.reason.c_str());
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_request(WebKitURISchemeRequest* raw, gpointer data) {
  auto* app = static_cast<GtkShellApp*>(data);
  auto& impl = app->impl();
  auto request = share(raw);
  if (!impl.scheme_handler) {
    Opened none;
    none.response.status = 404;
    none.response.reason = "Not Found";
    finish(request.get(), std::move(none));
    return;
  }
  SchemeRequest copy = copy_request(raw);
  std::weak_ptr<EventLoop> loop = impl.loop;
  // The request object stays with the event-loop thread; the pool holds only a pointer.
  auto* held = request.release();
  bool queued = impl.runtime.spawn_blocking([loop, handler = impl.scheme_handler, copy = std::move(copy), held] {
    auto opened = std::make_shared<Opened>(answer_on_this_thread(handler, copy));
    auto l = loop.lock();
    if (!l) {
      if (opened->fd >= 0) ::close(opened->fd);
      return;  // the application has ended; the request goes with it
    }
    l->post([held, opened] {
      auto request = adopt(held);
      finish(request.get(), std::move(*opened));
    });
  });
  if (!queued) {
    auto request_back = adopt(held);
    Opened busy;
    busy.response.status = 503;
    busy.response.reason = "Service Unavailable";
    finish(request_back.get(), std::move(busy));
  }
}

}  // namespace

void register_app_scheme(GtkShellApp& app, WebKitWebContext* context) {
  auto& impl = app.impl();
  if (impl.scheme.empty()) return;
  webkit_web_context_register_uri_scheme(context, impl.scheme.c_str(), on_request, &app, nullptr);
  // A secure, CORS-enabled scheme gives its pages local storage, IndexedDB and fetch.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, impl.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl.scheme.c_str());
}

}  // namespace kl::platform::gtk
