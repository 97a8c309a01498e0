// Cloud requests through the command, against the website stand-in.
#include <gtest/gtest.h>

#include <future>

#include "account/cloud.hpp"
#include "account_fixture.hpp"
#include "support/hostile_files.hpp"

using namespace kltest;

namespace {

struct CloudWorld : CommandWorld {
  using CommandWorld::CommandWorld;

  // The command run in place, as its row's handler, on the test's thread, on the account
  // made last.
  kl::RecordedReply call(Headers headers, kl::Payload payload = kl::Bytes{}) {
    // The fixture's own context stays bound to the first account, while some tests change the
    // settings and call make(), which destroys that account. Binding here on each call reaches the
    // account that exists now.
    kl::AccountCommands made_last{*account, kit};
    auto [c, reply] = page_call("kl_cloud_request", std::move(headers), std::move(payload));
    // The handler runs before this returns, so tests can read the reply at once without waiting on
    // a pool.
    for (auto& row : kl::account_commands(made_last))
      if (row.name == "kl_cloud_request") row.handler(c);
    return reply;
  }
};

// The table pairs each allowed form with near misses: a trailing slash, a longer name, a step
// upward, or an escaped separator. A few entries, such as sync, are open prefixes; the others must
// match whole, with a query allowed after them. Add a near miss with each new path.
TEST(CloudPaths, TheAllowList) {
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/api/v1/me", true},
      {"/api/v1/me?fields=name", true},
      {"/api/v1/me/", false},
      {"/api/v1/mex", false},
      {"/api/v1/me/avatar?size=64", true},
      {"/api/v1/sync/a/b?c=d", true},
      {"/api/v1/sync/", true},
      {"/api/v1/sync/../me", false},
      {"/api/v1/sync/x#y", false},
      {"/api/v1/sync/%2E%2E/me", false},
      {"/api/v1/sync/a%2fb", false},
      {"/api/v1/sync/a%5Cb", false},
      {"/api/v1/sync/a\\b", false},
      {"/api/v1/sync/a b", false},
      {"/api/v1/sync/a\tb", false},
      {"/api/v1/sync/\xc3\xa9", false},
      {"/api/v1/live/check", true},
      {"/api/v1/live/rooms?x=1", true},
      {"/api/v1/live/end", true},
      {"/api/v1/live/assertion", true},
      {"/api/v1/live/other", false},
      {"/api/v1/connect/studio/session", true},
      {"/api/v1/connect/studio/settings", true},
      {"/api/v1/connect/studio/", false},
      {"/api/v1/team/comments", true},
      {"/api/v1/team/notifications", true},
      {"/api/v1/team/model", true},
      {"/api/v1/team/lines?since=5", true},
      {"/api/v1/team/linesx", false},
      {"/api/v1/account/addons", true},
      {"/api/v1/account/addons/merge?x", true},
      {"/api/v1/account/addons/other", false},
      {"/addons/package/my-addon/1.2.3", true},
      {"/addons/package/My-addon/1.2.3", false},
      {"/addons/package/m/1.2.3", false},
      {"/addons/package/my-addon/1.2", false},
      {"/addons/package/my-addon/v1.2.3", false},
      {"/addons/package/my-addon/1.2.3/x", false},
      {"/addons/package/my-addon/1.2.3?x=1", false},
      {"", false},
      {"/api/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::cloud_path_allowed(c.path), c.allowed) << c.path;
  // A query may follow the path, but another letter may not, so a path does not let in longer
  // names that start with it.
  EXPECT_TRUE(kl::api_path_matches("/a?b", "/a"));
  EXPECT_FALSE(kl::api_path_matches("/ab", "/a"));
}

// Each row breaks one check, or two to show which answers first. The order is path present, path
// on the list, token, method: an unlisted path without a token is "not_allowed", and PUT without a
// token is "signed_out". Pages see these texts, so a change of order changes what they are told.
TEST(CloudRequest, ChecksComeInOrder) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> headers;
    bool token;
    std::string error;
  } cases[] = {
      {"missing path", {}, true, "missing path"},
      {"a path that is not visible ASCII counts as missing", {{"x-kl-path", "/api/v1/me\x01"}}, true, "missing path"},
      {"empty path", {{"x-kl-path", ""}}, true, "not_allowed: only the sync API"},
      {"a path off the list, before the token", {{"x-kl-path", "/api/v2/x"}}, false, "not_allowed: only the sync API"},
      {"PUT without a token: the token first",
       {{"x-kl-method", "PUT"}, {"x-kl-path", "/api/v1/me"}},
       false,
       "signed_out: sign in to 127.0.0.1 first"},
      {"PUT with one", {{"x-kl-method", "PUT"}, {"x-kl-path", "/api/v1/me"}}, true, "only GET and POST"},
      {"an empty method", {{"x-kl-method", ""}, {"x-kl-path", "/api/v1/me"}}, true, "only GET and POST"},
  };
  for (const auto& c : cases) {
    // A new world for each row, so that the empty request log below speaks for this row alone.
    CloudWorld w;
    if (c.token) w.signed_in();
    auto reply = w.call(c.headers);
    EXPECT_EQ(reply.text(), c.error) << c.why;
    // A refusal must come before anything is sent, not only give the right text.
    EXPECT_TRUE(w.site.requests().empty()) << c.why;
  }
  // The last argument turns sign-in off. This answer comes although no token was planted, so that
  // check precedes the token's.
  CloudWorld off(nullptr, false, false);
  EXPECT_EQ(off.call({{"x-kl-path", "/api/v1/me"}}).text(), "off: this build has no sign-in");
}

// Covers what reaches the website: the method in capitals, the payload as bytes, the token and the
// content type.
TEST(CloudRequest, SignsAndSendsWhatThePageGave) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> headers;
    kl::Payload payload;
    std::string method, body, content_type;
  } cases[] = {
      {"GET by default, no body", {{"x-kl-path", "/api/v1/me?x=1"}}, kl::Bytes{}, "GET", "", ""},
      {"post in lower case is POST; no type gives octet-stream",
       {{"x-kl-method", "post"}, {"x-kl-path", "/api/v1/sync/a"}},
       kl::to_bytes("raw"),
       "POST",
       "raw",
       "application/octet-stream"},
      {"the page's content type",
       {{"x-kl-method", "POST"}, {"x-kl-path", "/api/v1/sync/a"}, {"x-kl-content-type", "text/plain; charset=utf-8"}},
       kl::to_bytes("hi"),
       "POST",
       "hi",
       "text/plain; charset=utf-8"},
      {"a JSON payload goes as its compact text",
       {{"x-kl-method", "POST"}, {"x-kl-path", "/api/v1/sync/a"}},
       kl::Json{{"b", 1}, {"a", {1, 2}}},
       "POST",
       R"({"a":[1,2],"b":1})",
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    CloudWorld w;
    w.signed_in();
    // Both paths are scripted under the row's expected method, so a request sent with another
    // method does not find its answer.
    w.site.script({{c.method + " /api/v1/me", json::array({{{"status", 200}}})},
                   {c.method + " /api/v1/sync/a", json::array({{{"status", 200}}})}});
    auto reply = w.call(c.headers, c.payload);
    ASSERT_EQ(reply.kind(), kl::RecordedReply::Kind::bytes) << c.why << ": " << reply.text();
    auto seen = w.site.requests();
    // Stops here on a wrong count, since seen[0] is read below.
    ASSERT_EQ(seen.size(), 1u) << c.why;
    EXPECT_EQ(seen[0]["method"], c.method) << c.why;
    EXPECT_EQ(seen[0]["body"], c.body) << c.why;
    // The planted token has to arrive as a bearer header, though the page never supplied it.
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer kvl_secret") << c.why;
    // A header that was not sent reads as the empty text, which is how the GET row states that it
    // has no content type.
    EXPECT_EQ(seen[0]["headers"].value("content-type", ""), c.content_type) << c.why;
  }
}

// Builds the expected frame by hand, apart from the code under test: status in two bytes, high
// byte first, two zero bytes, the header text's length in two bytes, then the headers and the
// body. Status 404 with "{}" gives 01 94 00 00 00 02, then the two braces. The length keeps 16
// bits, so the header text must stay under 65536 bytes.
kl::Bytes frame_of(int status, const std::string& headers, const std::string& body) {
  kl::Bytes out{std::uint8_t(status >> 8),         std::uint8_t(status),        0, 0,
                std::uint8_t(headers.size() >> 8), std::uint8_t(headers.size())};
  out.insert(out.end(), headers.begin(), headers.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(CloudRequest, AnswersTheExactFrameForAnyStatus) {
  struct Case {
    const char* why;
    json answer;
    kl::Bytes frame;
  } cases[] = {
      {"the four headers in byte order, others dropped",
       {{"status", 200},
        {"headers",
         {{"X-Korvelin-Version", "2"},
          {"Retry-After", "5"},
          {"X-Korvelin-Sha256", "ab"},
          {"X-Other", "no"},
          {"Content-Type", "text/plain"}}},
        {"body", "body"}},
       frame_of(200,
                R"({"content-type":"text/plain","retry-after":"5","x-korvelin-sha256":"ab","x-korvelin-version":"2"})",
                "body")},
      {"none of them: two bytes", {{"status", 404}, {"body", ""}}, frame_of(404, "{}", "")},
      {"a 302 is framed, not followed",
       {{"status", 302}, {"headers", {{"Location", "/api/v1/me"}}}},
       frame_of(302, "{}", "")},
  };
  for (const auto& c : cases) {
    CloudWorld w;
    w.signed_in();
    // The stand-in's own JSON answers carry a type: these are plain bodies.
    w.site.script({{"GET /api/v1/sync/f", json::array({c.answer})}});
    auto reply = w.call({{"x-kl-path", "/api/v1/sync/f"}});
    ASSERT_EQ(reply.kind(), kl::RecordedReply::Kind::bytes) << c.why << ": " << reply.text();
    EXPECT_EQ(reply.bytes(), c.frame) << c.why;
    // One request also proves that the 302 was not followed, since following it would add a second
    // one for its Location.
    EXPECT_EQ(w.site.requests().size(), 1u) << c.why;
  }
}

// Three ways for an exchange to fail without a usable reply: too large, too slow, and a
// certificate that is not accepted. Each gives the page a text that starts with "network: " and no
// frame.
TEST(CloudRequest, TransportFailuresAreNetworkErrors) {
  {
    CloudWorld w;
    w.signed_in();
    // One byte over the cap, the smallest size that has to be refused.
    const std::uint64_t size = kl::cloud_reply_cap + 1;
    w.site.script({{"GET /api/v1/sync/big", json::array({{{"status", 200}, {"size", size}}})}});
    auto reply = w.call({{"x-kl-path", "/api/v1/sync/big"}});
    EXPECT_EQ(reply.text(), "network: the reply is larger than 209715200 bytes");
    ASSERT_TRUE(w.site.wait_for([](const json& r) { return r.contains("sent"); }));
    for (auto& r : w.site.log()) {
      if (r.contains("sent")) {
        EXPECT_LT(r["sent"].get<std::uint64_t>(), size) << "not read to its end";
      }
    }
  }
  {
    CloudWorld w;
    w.settings.timeout = std::chrono::milliseconds(300);
    // The account has to be built again to get the short timeout. The token goes into the world's
    // store, which outlasts any one account.
    w.make();
    w.signed_in();
    w.site.script({{"GET /api/v1/sync/stall", json::array({{{"status", 200}, {"stall", true}}})}});
    auto reply = w.call({{"x-kl-path", "/api/v1/sync/stall"}});
    EXPECT_TRUE(reply.text().starts_with("network: timed out")) << reply.text();
  }
  {
    kl::test::SiteStandIn tls(true);
    CloudWorld w;
    w.settings.site = "https://127.0.0.1:" + std::to_string(tls.port());
    w.make();
    w.signed_in();
    auto reply = w.call({{"x-kl-path", "/api/v1/me"}});
    EXPECT_TRUE(reply.text().starts_with("network: ")) << reply.text();
    // The text must name the certificate, or a refused connection would pass this test as well.
    EXPECT_NE(reply.text().find("certificate"), std::string::npos) << reply.text();
  }
}

// A request sent with a token that a new sign-in replaced while it was out: its 401 revokes
// the old token only, so the new one and its status stay.
TEST(CloudRequest, ARevocationOfAReplacedTokenLeavesTheNewOne) {
  CloudWorld w;
  w.signed_in();
  json revoked = AccountWorld::answer(401, {{"code", "token_revoked"}});
  // The answer is held back so that the token can be replaced while the request is still out.
  revoked["delay"] = 1;
  w.site.script({{"GET /api/v1/me", json::array({revoked})}});
  // The call blocks until the answer comes, so it runs on another thread. Its future is declared
  // after the world and waits when destroyed, so an assertion that returns early does not take the
  // world away under the call.
  auto reply = std::async(std::launch::async, [&w] { return w.call({{"x-kl-path", "/api/v1/me"}}); });
  ASSERT_TRUE(w.site.wait_for([](const json& r) { return r.value("path", "") == "/api/v1/me"; }));
  w.fake_store.plant(service, "127.0.0.1", "kvl_new");
  kl::AccountStatus signed_in;
  signed_in.state = "signed_in";
  // The new secret and this status together play the part of a finished sign-in.
  w.account->notify(signed_in);
  auto framed = reply.get();
  ASSERT_EQ(framed.kind(), kl::RecordedReply::Kind::bytes);
  // The first two bytes of the frame are the status: 01 91 is 1 * 256 + 145 = 401.
  EXPECT_EQ((framed.bytes()[0] << 8) | framed.bytes()[1], 401) << "the page still gets the answer";
  EXPECT_EQ(w.fake_store.secret(service, "127.0.0.1").value_or(""), "kvl_new");
  EXPECT_EQ(w.account->status_copy().state, "signed_in");
}

// Signing out needs both a 401 and one of the four listed codes. The rows vary one at a time:
// another code, no code, a code out of reach, or a right code under 403. In each row the page
// still gets its frame, so the sign-out comes in addition to the answer.
TEST(CloudRequest, OnlyARevocationCodeIn401SignsOut) {
  // 20 << 20 is 20971520 brackets: well under the reply cap, so the page gets them all, but a deep
  // nest for a parser.
  const std::string brackets(20 << 20, '[');
  // This is valid JSON, but the filler alone is as long as the bound, so the code starts beyond
  // it.
  const std::string late_code =
      R"({"x":")" + std::string(kl::revocation_body_max, 'x') + R"(","code":"token_expired"})";
  struct Case {
    const char* why;
    int status;
    json body;  // a text is sent as the body's bytes
    bool revoked;
  } cases[] = {
      {"401 token_expired", 401, {{"code", "token_expired"}}, true},
      // The page still gets the whole body; the shell reads only a prefix for the code.
      {"401 with 20 MiB of brackets", 401, brackets, false},
      {"401 whose code comes after the prefix", 401, late_code, false},
      {"401 token_revoked", 401, {{"code", "token_revoked"}}, true},
      {"401 invalid_token", 401, {{"code", "invalid_token"}}, true},
      {"401 account_inactive", 401, {{"code", "account_inactive"}}, true},
      {"401 with another code", 401, {{"code", "mfa_required"}}, false},
      {"401 without a body", 401, nullptr, false},
      {"403 token_revoked", 403, {{"code", "token_revoked"}}, false},
  };
  for (const auto& c : cases) {
    CloudWorld w;
    w.signed_in();
    const json answer =
        c.body.is_string() ? json{{"status", c.status}, {"body", c.body}} : AccountWorld::answer(c.status, c.body);
    w.site.script({{"GET /api/v1/me", json::array({answer})}});
    auto reply = w.call({{"x-kl-path", "/api/v1/me"}});
    ASSERT_EQ(reply.kind(), kl::RecordedReply::Kind::bytes) << c.why;
    EXPECT_EQ((reply.bytes()[0] << 8) | reply.bytes()[1], c.status) << c.why << ": still framed";
    if (c.body.is_string()) {
      const auto bytes = reply.bytes();
      const std::string& sent = c.body.get_ref<const std::string&>();
      // Without this size check the subtraction below could point before the start of the reply.
      ASSERT_GE(bytes.size(), sent.size()) << c.why;
      // Compared from the end, because the header text in front of the body varies in length.
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), bytes.end() - std::ptrdiff_t(sent.size()))) << c.why;
    }
    // The stored token must be gone exactly when the row says revoked.
    EXPECT_EQ(w.fake_store.secret(service, "127.0.0.1").has_value(), !c.revoked) << c.why;
    // pushed() runs the app's waiting work and empties the window's list. Both windows must get
    // one script on a sign-out and none otherwise.
    auto pushed = w.pushed("app-korvelin-1");
    auto hub = w.pushed("main");
    EXPECT_EQ(pushed.size(), c.revoked ? 1u : 0u) << c.why;
    EXPECT_EQ(hub.size(), c.revoked ? 1u : 0u) << c.why;
    if (c.revoked) {
      EXPECT_NE(hub[0].find(R"("reason":"revoked","message":"This computer was signed out on 127.0.0.1. Sign in again )"
                            R"(to use your cloud drawings; nothing on this computer was lost."})"),
                std::string::npos)
          << hub[0];
      // The script goes to a page, so the token must not be part of it.
      EXPECT_EQ(hub[0].find("kvl_secret"), std::string::npos);
    }
  }
}

// A body that is not an object, or whose code is no text or sits deeper, gives no code and no
// exception. The caller then leaves the account signed in.
TEST(CloudFrame, RevocationCodeReadsOnlyATopLevelString) {
  struct Case {
    const char* body;
    std::optional<std::string> code;
  } cases[] = {
      {R"({"code":"token_expired"})", "token_expired"},
      {R"({"code":5})", std::nullopt},
      {R"({"error":{"code":"token_expired"}})", std::nullopt},
      {R"(["token_expired"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::revocation_code(kl::to_bytes(c.body)), c.code) << c.body;

  // The size bound at its edge and one past it, and a reply of 20 MiB of brackets.
  auto padded = [](std::size_t size) {
    std::string body = R"({"code":"token_expired"})";
    // Spaces after a JSON value are allowed, so only the size changes and not the meaning. The
    // text is 24 characters long, and a smaller size would wrap the subtraction.
    return body + std::string(size - body.size(), ' ');
  };
  // The bound itself still counts as within. One more space gives no code, although the text would
  // parse just as well.
  EXPECT_EQ(kl::revocation_code(kl::to_bytes(padded(kl::revocation_body_max))), "token_expired");
  EXPECT_EQ(kl::revocation_code(kl::to_bytes(padded(kl::revocation_body_max + 1))), std::nullopt);
  EXPECT_EQ(kl::revocation_code(kl::to_bytes(std::string(20 << 20, '['))), std::nullopt);
  // The code comes first here and is a right one, but the value after it nests deeply, and the
  // whole body then gives no code.
  EXPECT_EQ(kl::revocation_code(kl::to_bytes(R"({"code":"token_expired","x":)" + kl::test::deeply_nested() + "}")),
            std::nullopt);
}

}  // namespace

namespace {

// Works on a reply built in place, which allows what is hard to script through the website: a
// header given twice, a control byte in a value, and a body that does not start at the front of
// its buffer.
TEST(CloudFrame, FramedReplyFromAReplyInMemory) {
  kl::platform::HttpReply reply;
  reply.status = 503;
  reply.headers = {{"retry-after", "5"}, {"retry-after", "9"}, {"x-korvelin-version", "bad\x01"}};
  reply.body = kl::to_bytes("xyBODY");
  // The body starts after "xy", so "BODY" alone belongs in the frame.
  reply.body_offset = 2;
  EXPECT_EQ(kl::framed_reply(reply), frame_of(503, R"({"retry-after":"5"})", "BODY"))
      << "the first value; a value with a control byte is dropped; the body from its offset";
}

}  // namespace
