// The LAN gates' exchange against peers that stop talking: it ends at its whole bound with
// one text, however the peer spaces its bytes, and at once when its stop is asked for.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "machines/gate.hpp"
#include "machines/slow_peer.hpp"

namespace kl {
namespace {

using namespace kltest;

gate::GateRequest to_peer(const SlowHttpPeer& peer, std::chrono::milliseconds bound) {
  gate::GateRequest request;
  request.to = {net::IpAddress::v4({127, 0, 0, 1}), peer.port()};
  request.path = "/current";
  request.headers = {{"Host", "agent"}};
  request.timeout = bound;
  return request;
}

std::string answer_of(const Result<Bytes>& r) { return r ? "a frame" : r.error(); }

// A silent peer used to get either this text or the idle bound's, which raced it.
TEST(GateWaits, ASlowPeerGetsTheWholeBoundsText) {
  struct Case {
    const char* why;
    std::optional<std::chrono::milliseconds> gap;
  } cases[] = {
      {"silent after the request", std::nullopt},
      {"a byte every 50 ms: never idle, never done", std::chrono::milliseconds(50)},
  };
  for (const auto& c : cases) {
    SlowHttpPeer peer(c.gap);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(answer_of(gate::gate_exchange(to_peer(peer, std::chrono::milliseconds(1200)))),
                "network: timed out after 1200 ms")
          << c.why;
  }
}

TEST(GateWaits, TheStopEndsTheExchange) {
  SlowHttpPeer peer;
  std::stop_source quit;
  auto request = to_peer(peer, std::chrono::seconds(60));
  request.stop = quit.get_token();
  std::thread stopper([&] {
    if (peer.heard(1)) quit.request_stop();
  });
  EXPECT_EQ(answer_of(gate::gate_exchange(request)), "network: the request was cancelled");
  stopper.join();
  EXPECT_EQ(answer_of(gate::gate_exchange(request)), "network: the request was cancelled") << "asked before it began";
}

}  // namespace
}  // namespace kl
