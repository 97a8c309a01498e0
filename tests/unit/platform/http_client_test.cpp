// The one HTTP client against the website stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "support/site_standin.hpp"

using kl::platform::HttpClient;
using kl::platform::HttpClientOptions;
using kl::platform::HttpRequest;
using kl::platform::set_request_header;
using nlohmann::json;

namespace {

// The last option is the check that asks whether to cancel; left empty here, so nothing but the
// time-out or a process-wide stop cuts these exchanges short.
HttpClient client(std::uint64_t cap = 1024 * 1024, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return HttpClient(HttpClientOptions{"Korvelin-desktop/test", timeout, cap, {}});
}

HttpRequest request(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  kl::test::SiteStandIn site;
};

// A false result is kept for exchanges that failed on the way. A 404 or a 500 is a reply like any
// other, and the caller has to look at the status.
TEST_F(HttpClientTest, AnyStatusIsAnAnswerWithItsHeadersAndBody) {
  for (int status : {200, 404, 500, 401}) {
    site.script(
        {{"GET /answer", {{{"status", status}, {"headers", {{"X-Korvelin-Version", "1.2"}}}, {"body", "hi"}}}}});
    auto reply = client().send(request("GET", site.url() + "/answer"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(kl::to_string(reply->body), "hi");
    // Asserted before the next line follows the pointer, which is null for a header that did not
    // come. The name is found in lower case although it was sent in mixed case.
    ASSERT_NE(reply->header("x-korvelin-version"), nullptr);
    EXPECT_EQ(*reply->header("x-korvelin-version"), "1.2");
  }
  auto seen = site.requests().back();
  EXPECT_EQ(seen["headers"]["user-agent"], "Korvelin-desktop/test");
}

TEST_F(HttpClientTest, PostSendsTheBytesWithOnlyTheHeadersSet) {
  site.script({{"POST /in", {{{"status", 204}}}}});
  auto r = set_request_header(request("POST", site.url() + "/in"), "Authorization", "Bearer x");
  // Seven bytes, the content-length expected below.
  const std::string body = "{\"a\":1}";
  auto reply = kl::platform::send_request_bytes(client(), r, kl::test::span_of(body));
  ASSERT_TRUE(reply) << reply.error();
  auto seen = site.requests().back();
  EXPECT_EQ(seen["body"], body);
  EXPECT_EQ(seen["headers"]["content-length"], "7");
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer x");
  // libcurl would otherwise label it a form, and wait for 100 Continue on large bodies.
  EXPECT_FALSE(seen["headers"].contains("content-type"));
  EXPECT_FALSE(seen["headers"].contains("expect"));
}

// The same request is sent three times, with only the option and the caller's own Accept changing,
// so a difference in what arrives comes from those two.
TEST_F(HttpClientTest, OnlyGivenHeadersLeavesOutLibcurlsAccept) {
  site.script({{"GET /plain", {{{"status", 200}}}}});
  struct Row {
    const char* why;
    bool only_given;
    const char* accept;  // the caller's; nullptr: none
    const char* seen;    // what arrived; nullptr: no Accept at all
  } rows[] = {
      {"libcurl's own by default", false, nullptr, "*/*"},
      {"none of libcurl's", true, nullptr, nullptr},
      {"the caller's own still goes", true, "application/json", "application/json"},
  };
  for (const auto& r : rows) {
    // A user agent is given in every row: it is an option of the client, not a header of the
    // request, and must arrive even when only the given headers may go.
    HttpClientOptions options{"Korvelin-desktop/test", std::chrono::seconds(60), 1024, {}};
    options.only_given_headers = r.only_given;
    auto req = request("GET", site.url() + "/plain");
    if (r.accept) req = set_request_header(std::move(req), "Accept", r.accept);
    auto reply = HttpClient(options).send(req);
    ASSERT_TRUE(reply) << reply.error();
    auto seen = site.requests().back()["headers"];
    if (r.seen)
      EXPECT_EQ(seen["accept"], r.seen) << r.why;
    else
      EXPECT_FALSE(seen.contains("accept")) << r.why;
    EXPECT_EQ(seen["user-agent"], "Korvelin-desktop/test") << r.why;
  }
}

TEST_F(HttpClientTest, RedirectsAreAnswersNotFollowed) {
  // The target is scripted as well, so a client that did follow would get a good 200 and be caught
  // by the status and by the count of requests.
  site.script({{"GET /from", {{{"status", 302}, {"headers", {{"Location", "/to"}}}}}},
               {"GET /to", {{{"status", 200}, {"body", "followed"}}}}});
  auto reply = client().send(request("GET", site.url() + "/from"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(site.requests().size(), 1u);
}

// Too long a body is not an error: the reply keeps its status, sets body_over_cap and carries no
// part of the body, so a cut body cannot be taken for a whole one.
TEST_F(HttpClientTest, ABodyPastTheCapStopsTheTransfer) {
  const std::uint64_t cap = 1024 * 1024;
  const std::uint64_t size = 64 * cap;
  struct Case {
    const char* why;
    bool no_length;
  } cases[] = {{"the length given: refused before the body", false}, {"no length: stopped as the cap is passed", true}};
  for (const auto& c : cases) {
    kl::test::SiteStandIn big;
    big.script({{"GET /big", {{{"status", 200}, {"size", size}, {"no_length", c.no_length}}}}});
    auto reply = client(cap).send(request("GET", big.url() + "/big"));
    ASSERT_TRUE(reply) << c.why << ": " << reply.error();
    EXPECT_TRUE(reply->body_over_cap) << c.why;
    EXPECT_TRUE(reply->body.empty()) << c.why;
    // The count of bytes sent is logged on the server's side, which may come after the client has
    // returned, so it has to be waited for.
    ASSERT_TRUE(big.wait_for([](const json& r) { return r.contains("sent"); })) << c.why;
    for (auto& r : big.log()) {
      if (r.contains("sent")) {
        // Compared with the full 64 MiB and not with the 1 MiB cap, because the socket buffers can
        // take in bytes that the client never reads.
        EXPECT_LT(r["sent"].get<std::uint64_t>(), size) << c.why;
      }
    }
  }
  // A body of exactly the cap still fits; only the byte after it is too many.
  site.script({{"GET /fits", {{{"status", 200}, {"size", cap}}}}});
  auto fits = client(cap).send(request("GET", site.url() + "/fits"));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_FALSE(fits->body_over_cap);
  EXPECT_EQ(fits->body.size(), cap);
}

TEST_F(HttpClientTest, AStalledServerEndsAtTheTimeOut) {
  site.script({{"GET /stall", {{{"status", 200}, {"stall", true}}}}});
  // The 300 ms bound replaces the helper's minute, so the test ends quickly and a pass shows that
  // the option is what ended it.
  auto reply = client(1024, std::chrono::milliseconds(300)).send(request("GET", site.url() + "/stall"));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
}

TEST_F(HttpClientTest, ACancelledExchangeEnds) {
  site.script({{"GET /stall", {{{"status", 200}, {"stall", true}}}}});
  // The check says yes from the first time it is asked. The minute's time-out is far off, so the
  // error must be the cancel's.
  HttpClient c(HttpClientOptions{"ua", std::chrono::seconds(60), 1024, [] { return true; }});
  auto reply = c.send(request("GET", site.url() + "/stall"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the request was cancelled");
}

// A peer that never answers, with the whole exchange bounded as long as each silence: the
// whole bound ends it, with the same words every time (never the silence's). An exchange that
// outlasts the test's wait fails it there, and the stop ends the exchange rather than the
// test waiting for the peer.
TEST_F(HttpClientTest, AWholeBoundNoLongerThanTheIdleOneAlwaysEndsASilentPeer) {
  site.script({{"GET /silent", {{{"silent", 30}}}}, {"GET /stall", {{{"status", 200}, {"stall", true}}}}});
  const auto bound = std::chrono::milliseconds(400);
  const auto wait = std::chrono::seconds(5);
  // Each path is taken twice, since a race between the two bounds could give the right words once
  // by luck.
  for (const char* path : {"/silent", "/stall", "/silent", "/stall"}) {
    HttpClientOptions o{"ua", bound, 1024, {}};
    o.total_timeout = bound;
    // The promise brings the reply out of the thread, so the test can wait for it with a limit,
    // which a join does not have.
    std::promise<kl::Result<kl::platform::HttpReply>> answered;
    auto reply_of = answered.get_future();
    const auto began = std::chrono::steady_clock::now();
    std::thread exchange([&] { answered.set_value(HttpClient(o).send(request("GET", site.url() + path))); });
    const bool ended = reply_of.wait_for(wait) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - began;
    // The order matters. The stop comes before the join, or the join could wait as long as the
    // peer does. The resume comes after it, so the exchange cannot miss the stop, and it has to
    // come, because the stop holds for the whole process and would fail the tests that follow.
    if (!ended) kl::platform::stop_http_transfers();
    exchange.join();
    if (!ended) kl::platform::resume_http_transfers();
    // Asserted only after the join: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    ASSERT_TRUE(ended) << path << ": no end " << wait.count() << " s into a " << bound.count() << " ms bound";
    auto reply = reply_of.get();
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error(), "timed out after 400 ms") << path;
    // The right words are not enough; the exchange must also have been given its whole bound.
    EXPECT_GE(took, bound) << path;
  }
}

TEST_F(HttpClientTest, APaceFloorEndsATrickleAndLetsAFlowPass) {
  site.script({{"GET /trickle", {{{"status", 200}, {"size", 100}, {"trickle", 0.2}}}},
               {"GET /flow", {{{"status", 200}, {"size", 4 * 1024 * 1024}}}}});
  // The cap of 8 MiB is twice the size of the flow, so only the pace can decide between the two
  // bodies.
  HttpClientOptions o{"ua", std::chrono::seconds(60), 8 * 1024 * 1024, {}};
  o.low_speed_bytes = 1000;
  o.low_speed_time = std::chrono::milliseconds(500);
  // 5 bytes a second, each gap far inside the idle bound: only the floor ends it.
  auto slow = HttpClient(o).send(request("GET", site.url() + "/trickle"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "too slow: fewer than 1000 bytes a second for 500 ms");
  auto fast = HttpClient(o).send(request("GET", site.url() + "/flow"));
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(fast->body.size(), 4u * 1024 * 1024);
  // Off while either half is 0.
  for (auto [bytes, ms] : {std::pair{0, 500}, std::pair{1000, 0}}) {
    o.low_speed_bytes = std::uint64_t(bytes);
    o.low_speed_time = std::chrono::milliseconds(ms);
    o.total_timeout = std::chrono::milliseconds(1500);
    auto unbounded = HttpClient(o).send(request("GET", site.url() + "/trickle"));
    ASSERT_FALSE(unbounded);
    EXPECT_EQ(unbounded.error(), "timed out after 1500 ms") << bytes << " " << ms;
  }
}

TEST_F(HttpClientTest, AStopEndsEveryExchangeUnderWayAndStartsNoneAfter) {
  site.script({{"GET /stall", {{{"status", 200}, {"stall", true}}}}, {"GET /me", {{{"status", 200}, {"body", "x"}}}}});
  // The stand-in holds each exchange for two minutes, past the client's own minute.
  std::vector<kl::Result<kl::platform::HttpReply>> replies(3, kl::fail(""));
  std::vector<std::thread> waits;
  // The capture binds to the vector's element, not to the loop's variable, so it stays good after
  // this turn of the loop. The vector has its three elements from the start and does not grow, so
  // no element moves while a thread writes to it.
  for (auto& reply : replies) waits.emplace_back([&] { reply = client().send(request("GET", site.url() + "/stall")); });
  // Waits up to 30 seconds for all three requests to arrive. A stop before that could refuse one
  // that had not yet been sent, and the test is of exchanges under way.
  for (int i = 0; i < 3000 && site.requests().size() < replies.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(site.requests().size(), replies.size());
  kl::platform::stop_http_transfers();
  for (auto& t : waits) t.join();
  for (const auto& reply : replies) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "the request was cancelled");
  }
  // A new client, made after the stop, is refused too: the stop belongs to the process and not to
  // one client.
  auto after = client().send(request("GET", site.url() + "/me"));
  // Lifted before this reply is checked, since a failed ASSERT returns at once and would leave the
  // stop on for later tests.
  kl::platform::resume_http_transfers();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "the request was cancelled");
  EXPECT_EQ(site.requests().size(), replies.size()) << "nothing was sent after the stop";
  auto again = client().send(request("GET", site.url() + "/me"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200);
}

TEST(HttpClientTls, AnUntrustedCertificateIsATransportFailure) {
  kl::test::SiteStandIn tls(true);
  tls.script({{"GET /me", {{{"status", 200}, {"body", "x"}}}}});
  auto reply = client().send(request("GET", "https://127.0.0.1:" + std::to_string(tls.port()) + "/me"));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
  // The handshake fails before any request is written, so neither the path nor the headers reach a
  // server that has not proved who it is.
  EXPECT_TRUE(tls.requests().empty());
}

TEST(HttpClientTransport, NoServerIsATransportFailure) {
  // A port that was free a moment ago: nothing listens there now.
  std::string url;
  {
    // Lives only for this block, which frees its port; the url is a copy and outlives it.
    kl::test::SiteStandIn gone;
    url = gone.url() + "/x";
  }
  auto reply = client().send(request("GET", url));
  EXPECT_FALSE(reply);
}

TEST(HttpRequestHeaders, SetRequestHeaderChecksNameAndValue) {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
    const char* why;
  } cases[] = {
      {"Authorization", "Bearer abc", true, "an ordinary header"},
      {"X-Tab", "a\tb", true, "tab is the one control character allowed"},
      {"X-Empty", "", true, "an empty value is a value"},
      {"X-Line", "a\r\nInjected: 1", false, "a line break would add a header"},
      {"X-Del", "a\x7f", false, "DEL is a control character"},
      {"Bad Name", "v", false, "a blank is not a token character"},
      {"", "v", false, "an empty name"},
  };
  for (const auto& c : cases) {
    auto r = set_request_header(HttpRequest{}, c.name, c.value);
    // The reason for a refusal is kept in the request itself, and the refused header is not added.
    EXPECT_EQ(!r.failed.has_value(), c.accepted) << c.why;
    EXPECT_EQ(r.headers.size(), c.accepted ? 1u : 0u) << c.why;
  }
  // The length is given because a plain C string would end at the NUL, leaving the value "a",
  // which is accepted.
  auto nul = set_request_header(HttpRequest{}, "X-Nul", std::string_view("a\0b", 3));
  EXPECT_TRUE(nul.failed) << "a NUL byte in the value";

  // Calls can therefore be chained and checked once at the end: the first failure is the one kept,
  // and a later good header neither clears it nor gets added.
  auto failed = set_request_header(HttpRequest{}, "Bad Name", "v");
  auto still = set_request_header(failed, "Good", "v");
  EXPECT_EQ(still.failed, failed.failed) << "a failed request stays failed";
  EXPECT_TRUE(still.headers.empty()) << "and is returned unchanged";
}

TEST_F(HttpClientTest, AFailedRequestIsNotSent) {
  auto r = set_request_header(request("GET", site.url() + "/x"), "X", "a\nb");
  auto reply = client().send(r);
  ASSERT_FALSE(reply);
  // The sender hands back the text kept in the request, so the caller learns which header was
  // wrong and not just that the sending failed.
  EXPECT_EQ(reply.error(), *r.failed);
  EXPECT_TRUE(site.requests().empty());
}

TEST(HttpHelpers, StatusTextAndJsonPayload) {
  EXPECT_EQ(kl::platform::status_text(401), "401 Unauthorized");
  EXPECT_EQ(kl::platform::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(kl::platform::status_text(599), "599 <unknown status code>");

  auto bytes = kl::platform::json_payload_bytes(json{{"b", 1}, {"a", "x y"}});
  ASSERT_TRUE(bytes);
  // The keys come out sorted, whatever order they were given in, and without blanks, so equal
  // payloads give equal bytes.
  EXPECT_EQ(kl::to_string(*bytes), "{\"a\":\"x y\",\"b\":1}");
  // The byte FF cannot occur in UTF-8, so this string has no JSON form. The helper returns a
  // failure, where the JSON library's own dump would throw by default.
  EXPECT_FALSE(kl::platform::json_payload_bytes(json(std::string("\xff"))));
}

}  // namespace
