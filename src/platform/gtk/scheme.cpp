// The app scheme: each request is copied out of WebKit on the event-loop thread, answered
// on a thread of its own, and handed back to WebKit on the event-loop thread (WebKit's
// request objects belong to that thread).
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/gtk/backend.hpp"

namespace kl::platform::gtk {

namespace {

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
    stream = adopt(g_unix_input_stream_new(opened.fd, TRUE));
    length = gint64(r.file_size);
  } else {
    Bytes body = r.head_only ? Bytes{} : std::move(r.body);
    length = gint64(body.size());
    auto* held = new Bytes(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer p) { delete static_cast<Bytes*>(p); }, held);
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
  // The request object stays with the event-loop thread; the worker holds only an id.
  auto* held = request.release();
  try {
    std::thread([loop, handler = impl.scheme_handler, copy = std::move(copy), held]() mutable {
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
    }).detach();
  } catch (const std::system_error&) {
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
