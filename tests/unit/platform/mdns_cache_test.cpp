// The responder's cache of what other hosts announce: its bounds at their edge and one past,
// the TTL it keeps, what it pushes out first, and what the searches hear of it.
#include "platform/mdns/cache.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kl::mdns {
namespace {

using Clock = Cache::Clock;
using std::chrono::seconds;

// The cache is handed its times, so the tests move ahead by adding seconds to this one and never
// have to sleep.
const Clock::time_point t0 = Clock::now();

// Takes well-formed names only: the parsed result is used without a check.
DnsName name(const std::string& text) { return *parse_name(text); }

// The first link of a service: the type points to an instance. The SRV record then leads from the
// instance to a host, and the address record from the host to an address. The builders below must
// be given matching names for the chain to close.
Record ptr(const std::string& type, const std::string& instance, std::uint32_t ttl = 4500) {
  Record r;
  r.name = name(type);
  r.type = type::ptr;
  r.ttl = ttl;
  r.target = name(instance);
  return r;
}

Record srv(const std::string& instance, const std::string& host, std::uint32_t ttl = 120) {
  Record r;
  r.name = name(instance);
  r.type = type::srv;
  r.ttl = ttl;
  r.port = 4711;
  r.target = name(host);
  return r;
}

Record txt(const std::string& instance) {
  Record r;
  r.name = name(instance);
  r.type = type::txt;
  r.ttl = 4500;
  r.strings = {"app=x"};
  return r;
}

Record a(const std::string& host, std::uint8_t last) {
  Record r;
  r.name = name(host);
  r.type = type::a;
  r.ttl = 120;
  r.address = net::IpAddress::v4({10, 0, 0, last});
  return r;
}

// For settle, which asks this of a service type to learn whether anyone searches for it.
const auto everything = [](const std::string&) { return true; };

std::string inst(int i) { return "i" + std::to_string(i) + "._klrender._tcp.local."; }

// Learns one service whole and settles; answers what the searches heard.
std::vector<CacheNews> learn_service(Cache& c, const std::string& instance, const std::string& host,
                                     Clock::time_point at = t0) {
  std::vector<CacheNews> news;
  for (const auto& r : {ptr("_klrender._tcp.local.", instance), srv(instance, host), txt(instance), a(host, 1)})
    c.learn(r, false, at, news);
  std::vector<Question> missing;
  // Settled once, after all four records, so a service is told of when it is whole and not piece
  // by piece.
  c.settle(everything, news, missing);
  return news;
}

TEST(MdnsCache, EveryRecordCountsTowardsTheBound) {
  // Four records make one service; the fifth of a second service pushes out the first
  // heard, and the searches that were told of that service hear it went.
  Cache c(4);
  ASSERT_EQ(learn_service(c, inst(1), "h1.local.").size(), 1u);
  EXPECT_EQ(c.size(), 4u) << "at the bound";
  std::vector<CacheNews> news;
  c.learn(ptr("_klrender._tcp.local.", inst(2)), false, t0 + seconds(1), news);
  EXPECT_EQ(c.size(), 4u) << "one past the bound";
  // This news comes from learning the new record, with no settle in between: what is pushed out is
  // told at once.
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].event.kind, BrowseEvent::Kind::removed);
  EXPECT_EQ(news[0].event.service.full_name, inst(1));
  EXPECT_EQ(news[0].type_key, "_klrender._tcp.local.");
}

TEST(MdnsCache, WhatWasHeardAgainIsKeptLongest) {
  Cache c(3);
  std::vector<CacheNews> news;
  // All three are heard at the same moment, so the next line alone makes the first one newer than
  // the others. The fourth then finds the second at the front of the queue.
  for (int i = 1; i <= 3; ++i) c.learn(ptr("_a._tcp.local.", inst(i)), false, t0, news);
  c.learn(ptr("_a._tcp.local.", inst(1)), false, t0 + seconds(1), news);  // heard again
  c.learn(ptr("_a._tcp.local.", inst(4)), false, t0 + seconds(2), news);
  std::vector<ResolvedService> known;
  std::vector<Question> missing;
  // Only PTR records were learnt, so each instance still held lacks its SRV. The questions asked
  // for are thus a list of what is left in the cache.
  c.resolved_of("_a._tcp.local.", known, missing);
  std::set<std::string> asked;
  for (const auto& q : missing)
    if (q.type == type::srv) asked.insert(name_text(q.name));
  EXPECT_EQ(asked, (std::set<std::string>{inst(1), inst(3), inst(4)})) << "the second, heard longest ago, went";
}

// Each row changes one part of the record with i and keeps the rest, so the records pile up on a
// single name and reach that name's bound. A sender that floods one name is then held there,
// before it can push out what others announced.
TEST(MdnsCache, BoundsOfOneName) {
  struct Row {
    const char* what;
    std::size_t bound;
    std::function<Record(int)> record;
  } rows[] = {
      {"hosts of one instance", max_targets_per_instance,
       [](int i) { return srv(inst(0), "h" + std::to_string(i) + ".local."); }},
      {"addresses of one host", max_addresses_per_host, [](int i) { return a("h.local.", std::uint8_t(i)); }},
      {"instances of one host", max_instances_per_host, [](int i) { return srv(inst(i), "h.local."); }},
      {"types of one instance", max_types_per_instance,
       [](int i) { return ptr("_t" + std::to_string(i) + "._tcp.local.", inst(0)); }},
  };
  for (const auto& row : rows) {
    // Built with its default bound, not a small one as in the tests above, so that the bound of
    // the name is the one met.
    Cache c;
    std::vector<CacheNews> news;
    for (std::size_t i = 0; i < row.bound; ++i) c.learn(row.record(int(i)), false, t0, news);
    EXPECT_EQ(c.size(), row.bound) << row.what << ": at the bound";
    c.learn(row.record(int(row.bound)), false, t0, news);
    EXPECT_EQ(c.size(), row.bound) << row.what << ": one past is not kept";
    // A record already held takes no new place, so it must be let in even when the name is full.
    c.learn(row.record(0), false, t0 + seconds(1), news);
    EXPECT_EQ(c.size(), row.bound) << row.what << ": one already held is refreshed";
  }
}

// Without the cap a sender could ask for 0xffffffff seconds, about 136 years, and its record would
// hardly ever expire.
TEST(MdnsCache, TheSendersTtlIsCapped) {
  struct Row {
    std::uint32_t ttl;
    Clock::duration kept;
  } rows[] = {
      {120, seconds(120)},
      {longest_kept_ttl, seconds(longest_kept_ttl)},
      {longest_kept_ttl + 1, seconds(longest_kept_ttl)},
      {0xffffffff, seconds(longest_kept_ttl)},
  };
  for (const auto& row : rows) {
    Cache c;
    std::vector<CacheNews> news;
    c.learn(ptr("_a._tcp.local.", inst(1), row.ttl), false, t0, news);
    // Checked a second before the end and again at the end itself: with a TTL of 120 the record is
    // there at 119 seconds and gone at 120, not at 121.
    c.expire(t0 + row.kept - seconds(1), news);
    EXPECT_EQ(c.size(), 1u) << row.ttl << ": kept until its time";
    c.expire(t0 + row.kept, news);
    EXPECT_EQ(c.size(), 0u) << row.ttl << ": gone at its time";
  }
}

TEST(MdnsCache, SearchesHearOfWhatCompletesAServiceOnce) {
  Cache c;
  std::vector<CacheNews> news;
  std::vector<Question> missing;
  // One type is searched for, so the other type's record is held but raises no question and no
  // news.
  const auto only = [](const std::string& t) { return t == "_klrender._tcp.local."; };
  c.learn(ptr("_klrender._tcp.local.", inst(1)), false, t0, news);
  c.learn(ptr("_other._tcp.local.", "x._other._tcp.local."), false, t0, news);
  c.settle(only, news, missing);
  EXPECT_TRUE(news.empty());
  ASSERT_EQ(missing.size(), 2u) << "the searched type's instance lacks SRV and TXT; the other type is not asked for";
  EXPECT_EQ(missing[0].type, type::srv);
  EXPECT_EQ(missing[1].type, type::txt);

  // Emptied so that the next count is of this step's questions alone.
  missing.clear();
  c.learn(srv(inst(1), "h.local."), false, t0, news);
  c.learn(txt(inst(1)), false, t0, news);
  c.settle(only, news, missing);
  // The SRV record has now named the host, so its addresses can be asked for; before that there
  // was no host to ask about.
  ASSERT_EQ(missing.size(), 2u) << "then the host's addresses";
  EXPECT_EQ(missing[0].type, type::a);

  missing.clear();
  c.learn(a("h.local.", 7), false, t0, news);
  c.settle(only, news, missing);
  ASSERT_EQ(news.size(), 1u) << "an address completes the service that names its host";
  EXPECT_EQ(news[0].event.service.full_name, inst(1));
  EXPECT_EQ(news[0].event.service.addresses, std::vector<net::IpAddress>{net::IpAddress::v4({10, 0, 0, 7})});

  news.clear();
  c.learn(a("h.local.", 7), false, t0 + seconds(1), news);
  // The same data with a later time only renews what is held, and must not look like a new
  // service.
  c.learn(srv(inst(1), "h.local."), false, t0 + seconds(1), news);
  c.settle(only, news, missing);
  EXPECT_TRUE(news.empty()) << "heard again, told once";

  // A TTL of 0 is how mDNS says goodbye. The removal is told from here, without waiting for a
  // settle or an expiry.
  c.learn(srv(inst(1), "h.local.", 0), false, t0 + seconds(2), news);
  ASSERT_EQ(news.size(), 1u) << "a goodbye of a told service";
  EXPECT_EQ(news[0].event.kind, BrowseEvent::Kind::removed);
  // The event still carries the service as it was last known, though its SRV record has just been
  // withdrawn.
  EXPECT_EQ(news[0].event.service.host, "h.local.");
}

}  // namespace
}  // namespace kl::mdns
