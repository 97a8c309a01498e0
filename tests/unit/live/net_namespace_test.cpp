// A peer on another computer: this program runs again in a network namespace of its own, with
// the live server on 10.77.0.1 and an npm `ws` peer at 10.77.0.2 across a veth pair, where the
// message bound is the one for peers off this computer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "live_server_world.hpp"
#include "support/linked_namespace.hpp"
#include "support/own_namespaces.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace kltest;
namespace net = kl::live::net;

void a_message_at_the_bound_is_delivered_and_one_byte_more_ends_the_connection() {
  kl::test::LinkedNamespace other("10.77.0.1/24", "10.77.0.2/24");
  ASSERT_TRUE(other.ready());
  LiveServerWorld w({}, true, "10.77.0.1");
  ASSERT_TRUE(w.server) << w.error;
  const net::LiveNetLimits limits;
  ASSERT_EQ(limits.remote_message_max, 1114112u);
  struct Row {
    std::uint64_t size;
    std::string seen;
  } rows[] = {
      // The session reads it and closes for the bad envelope: a close frame without a status.
      {limits.remote_message_max, "close 1005\n"},
      // The WebSocket layer fails the connection with its own close frame.
      {limits.remote_message_max + 1, "close 1009\n"},
  };
  for (const auto& r : rows) {
    const auto command = "timeout 120 node '" + source_path("tests/live/live_ws_peer.mjs") + "' " +
                         std::to_string(w.port()) + " oversized " + std::to_string(r.size) + " 10.77.0.1";
    EXPECT_EQ(run_output(other.there(command)), r.seen) << r.size;
  }
}

const bool namespace_child =
    kl::test::namespace_child("KL_LIVE_NETNS", "ip link set lo up", "LiveNamespace",
                              {{"AMessageAtTheBoundIsDeliveredAndOneByteMoreEndsTheConnection",
                                a_message_at_the_bound_is_delivered_and_one_byte_more_ends_the_connection}});

TEST(LivePeers, FromAnotherComputer) {
  kl::test::expect_passed_in_own_namespaces("KL_LIVE_NETNS", "LiveNamespace", "[  PASSED  ] 1 test.");
}

}  // namespace
