/*
 * Checks a service before it is announced, looks up TXT values, and waits for the events of a
 * search. `describe_service` applies the name and TXT limits up front, so bad input is reported to
 * the caller and not met later while encoding. `wait_next` is `next` run to its end on a private
 * context, so both share one set of rules for deadline and closing.
 */
#include "platform/mdns/mdns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/detached.hpp"
#include "base/text.hpp"

namespace kl::mdns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

bool ends_in_local(const DnsName& n) { return !n.empty() && same_name({n.back()}, {"local"}); }

// Takes exactly three labels, such as "_ipp._tcp.local."; a lone "_" is refused.
bool is_service_type(const DnsName& n) {
  return n.size() == 3 && n[0].size() > 1 && n[0][0] == '_' &&
         (same_name({n[1]}, {"_tcp"}) || same_name({n[1]}, {"_udp"})) && ends_in_local(n);
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

Result<Service> describe_service(const std::string& type, const std::string& instance, const std::string& host,
                                 const std::vector<net::IpAddress>& addresses, std::uint16_t port,
                                 const std::vector<TxtEntry>& txt) {
  auto t = parse_name(type);
  if (!t || !is_service_type(*t)) return fail("bad service type");
  if (instance.empty() || instance.size() > 63) return fail("bad instance name");
  auto h = parse_name(host);
  if (!h || h->size() < 2 || !ends_in_local(*h)) return fail("bad host name");
  if (addresses.empty()) return fail("no address");
  Service s;
  s.type = *t;
  s.instance = *t;
  s.instance.insert(s.instance.begin(), instance);
  // The label went in unparsed and may hold dots, which `name_text` escapes. Parsing the text
  // again checks the whole name against 255 bytes.
  if (!parse_name(name_text(s.instance))) return fail("bad instance name");
  s.host = *h;
  s.addresses = addresses;
  s.port = port;
  for (const auto& e : txt) {
    // The 1 is for "=": "key=value" counts 3 + 5 + 1 = 9.
    const std::size_t size = e.key.size() + (e.value ? e.value->size() + 1 : 0);
    if (e.key.empty() || e.key.find('=') != std::string::npos || size > 255) return fail("bad TXT property");
  }
  s.txt = txt;
  return s;
}

std::optional<std::string> ResolvedService::txt_value(std::string_view key) const {
  // The first match decides, even when it has no value.
  for (const auto& e : txt)
    if (same_key(e.key, key)) return e.value;
  return std::nullopt;
}

asio::awaitable<std::optional<BrowseEvent>> Browse::next(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever finishes first cancels the other. `as_tuple` turns errors into results, so a closed
  // channel ends the wait without an exception.
  auto got = co_await (events_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() != 0) co_return std::nullopt;
  auto [ec, event] = std::get<0>(std::move(got));
  if (ec) co_return std::nullopt;
  co_return std::move(event);
}

std::optional<BrowseEvent> Browse::wait_next(std::chrono::steady_clock::time_point deadline) {
  asio::io_context here;
  std::optional<BrowseEvent> out;
  spawn_detached(
      here, [&]() -> asio::awaitable<void> { out = co_await next(deadline); }, "mdns browse wait");
  // Blocks until the coroutine is done, which keeps the locals it refers to alive.
  here.run();
  return out;
}

}  // namespace kl::mdns
