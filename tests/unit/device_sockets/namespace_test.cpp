// Opening device sockets where addresses and names are the test's own: this program runs
// again in a network and mount namespace that it makes (unshare; the tests run as root),
// with 203.0.113.7 and 192.168.77.1 on its loopback device and its own /etc/hosts bound
// over the system's. The tests of the namespace exist only in that child.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device_sockets/device_sockets_world.hpp"
#include "plc/plc_world.hpp"
#include "support/own_namespaces.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kl {
namespace {

using namespace kltest;

// The program runs in two roles, told apart by KL_DEVICE_NETNS. Without it, only the TEST at the
// end exists; it starts the program again in namespaces of its own and judges the child by its
// output. In the child, the initialiser of namespace_child sets up addresses and names before main
// and registers the four plain functions as test cases. Those functions open real sockets through
// the page's commands and look at where the streams and packets went.
constexpr const char* hosts_file =
    "127.0.0.1 localhost\n"
    "203.0.113.7 both.plant.test\n"
    "192.168.77.1 both.plant.test\n"
    "203.0.113.7 far.plant.test\n";

net::SocketAddress at(std::array<std::uint8_t, 4> ip, std::uint16_t port) { return {net::IpAddress::v4(ip), port}; }

// Where a device socket's stream goes.
std::string peer_of(DeviceSocketTable& sockets, const std::string& id) {
  // The id is the text of an open's reply. A refusal is not a number, so stoul throws and the test
  // fails.
  auto s = sockets.find_device_socket(std::uint32_t(std::stoul(id)));
  if (!s) return s.error();
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getpeername((*s)->socket.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  // The address comes from the kernel, so it is the one the stream is really connected to, not one
  // the table noted down.
  return net::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa))->text();
}

// One world serves the whole test, so the dialog counts add up from step to step: 0, 0, 1, 2, 2. A
// new step in the middle that asks for consent shifts the later ones.
void opens_devices_by_address_and_name() {
  // Devices that listen; connections wait in the backlog, which is all an open needs.
  std::vector<net::Socket> devices;
  // Both addresses of both.plant.test listen on 502, so a connection to the wrong one would
  // succeed too, and only the peer's address shows which was chosen.
  for (auto a : {at({127, 0, 0, 1}, 502), at({127, 0, 0, 1}, 1883), at({203, 0, 113, 7}, 502),
                 at({192, 168, 77, 1}, 502), at({203, 0, 113, 7}, 1883)}) {
    auto s = net::Socket::listen_tcp(a, 16);
    ASSERT_TRUE(s) << a.text() << ": " << s.error();
    devices.push_back(std::move(*s));
  }
  DeviceSocketsWorld w;
  auto id = w.open("modbus", "127.0.0.1");
  EXPECT_EQ(peer_of(w.sockets, id), "127.0.0.1:502") << "a null port is Modbus's 502";
  id = w.open("mqtt", "127.0.0.1");
  EXPECT_EQ(peer_of(w.sockets, id), "127.0.0.1:1883") << "a null port is MQTT's 1883";
  EXPECT_EQ(w.dialogs(), 0u) << "this computer never asks";

  id = w.open("modbus", "both.plant.test");
  EXPECT_EQ(peer_of(w.sockets, id), "192.168.77.1:502") << "the private address of a name, without asking";
  EXPECT_EQ(w.dialogs(), 0u);

  w.app.script_messages({false});
  EXPECT_EQ(w.open("modbus", "far.plant.test"), "not_allowed: you did not allow a connection to that device");
  ASSERT_EQ(w.dialogs(), 1u);
  // 56 is the length of the expected first sentence; the rest of the message is left out.
  EXPECT_EQ(w.app.shown_messages()[0].message.substr(0, 56),
            "Connect to far.plant.test (203.0.113.7) with Modbus TCP?");

  // The refusal above was for the name far.plant.test. The bare address is another host and is
  // asked about anew.
  w.app.script_messages({true});
  id = w.open("modbus", "203.0.113.7");
  EXPECT_EQ(peer_of(w.sockets, id), "203.0.113.7:502") << "Connect";
  EXPECT_EQ(w.dialogs(), 2u);
  id = w.open("mqtt", "203.0.113.7");
  EXPECT_EQ(peer_of(w.sockets, id), "203.0.113.7:1883") << "remembered for the host, whatever the protocol";
  EXPECT_EQ(w.dialogs(), 2u);
}

void hub_closes_connections_from_other_computers() {
  PlcWorld w;
  auto port = w.start();
  // A connection whose source is 192.168.77.1: to the hub it comes from another computer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  net::Socket far{Fd(fd)};
  sockaddr_storage from;
  // Port 0 lets the system pick the port. The bind must come before the connect, or the kernel
  // would choose a loopback source by itself.
  auto len = at({192, 168, 77, 1}, 0).to_sockaddr(from);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), len), 0);
  sockaddr_storage to;
  len = at({127, 0, 0, 1}, port).to_sockaddr(to);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), len), 0);
  (void)far.set_read_timeout(std::chrono::seconds(60));
  // This is a well-formed read of holding registers, so the hub cannot be closing the connection
  // over a bad frame.
  send_hex(far, "000100000006010300000002");
  EXPECT_EQ(next_frame_hex(far), "closed");
  EXPECT_EQ(w.answer("kl_plc_poll"), "[]");
}

// True only for exit status 0, so an ASSERT_TRUE stops at the first setup step that fails.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Empty bytes mean that nothing came within wait_ms. A refused call returns empty bytes too, but
// marks the test as failed first.
Bytes received(DeviceSocketsWorld& w, std::uint32_t id, int wait_ms) {
  auto r = w.call("kl_live_net_recv", {{"id", id}, {"waitMs", wait_ms}});
  if (r.kind() != RecordedReply::Kind::json) ADD_FAILURE() << r.text();
  return r.kind() == RecordedReply::Kind::json ? r.json().get<Bytes>() : Bytes{};
}

// The digit check puts the text of a refusal into the failure message before stoul throws on it.
std::uint32_t opened(DeviceSocketsWorld& w, const std::string& host, kl::Json port = nullptr) {
  auto id = w.open("bacnet", host, port);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  return std::uint32_t(std::stoul(id));
}

// A device in a second namespace, joined to this one by a veth pair (10.77.0.1 here,
// 10.77.0.2 there), so each side owns port 47808 and broadcasts cross the link.
void bacnet_discovery_and_reads_across_a_link() {
  ASSERT_EQ(npm_tools_missing({"bacstack"}), "");
  test::TempFolder dir;
  Peer holder("unshare --net sleep 600");
  const auto ns = "/proc/" + std::to_string(holder.pid()) + "/ns/net";
  // Until unshare has taken effect the holder is still in this namespace, and vb would be created
  // on this side of the link.
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::read_symlink(ns) != std::filesystem::read_symlink("/proc/self/ns/net"); }));
  const std::string there = "nsenter --net=" + ns + " ";
  ASSERT_TRUE(sh("ip link add va type veth peer name vb netns " + std::to_string(holder.pid())));
  ASSERT_TRUE(sh("ip addr add 10.77.0.1/24 dev va && ip link set va up && ip route add default dev va"));
  ASSERT_TRUE(sh(there + "sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev vb && ip link set vb up && "
                         "ip route add default dev vb'"));
  const auto log = (dir / "device.txt").string();
  Peer device(there + "node " + source_path("tests/unit/device_sockets/bacnet_device.cjs") + " > " + log);
  ASSERT_TRUE(eventually([&] { return test::read_text(log).find("ready") != std::string::npos; }))
      << test::read_text(log);

  auto frames = hex_lines("node " + source_path("tests/unit/device_sockets/bacnet_frames.cjs"));
  ASSERT_EQ(frames.size(), 3u);
  Bytes who_is = from_hex("810b000801001008");

  DeviceSocketsWorld w;
  const auto discovery = opened(w, "broadcast");
  // Who-Is until the device's I-Am comes back (our own broadcast may come back too).
  Bytes i_am;
  // A datagram may be lost, so each round sends Who-Is again and then listens up to five times for
  // 200 ms.
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(w.answer("kl_live_net_send", {{"id", discovery}, {"bytes", who_is}}), "null");
    for (int i = 0; i < 5; ++i) {
      auto got = received(w, discovery, 200);
      // The search starts from the last two bytes of who_is, 10 08. A packet that contains them is
      // taken for our own broadcast and skipped, and an empty result fails the size check.
      if (got.size() > 8 && std::search(got.begin(), got.end(), who_is.begin() + 6, who_is.end()) == got.end()) {
        i_am = got;
        return true;
      }
    }
    return false;
  })) << test::read_text(log);
  EXPECT_EQ(i_am[0], 0x81);
  // The pair is searched for, not read at a fixed offset, because address fields in the NPDU can
  // move the APDU.
  const std::uint8_t unconfirmed_i_am[] = {0x10, 0x00};
  EXPECT_NE(std::search(i_am.begin(), i_am.end(), std::begin(unconfirmed_i_am), std::end(unconfirmed_i_am)), i_am.end())
      << "an I-Am (unconfirmed service 0)";
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", discovery}, {"bytes", frames[1]}}),
            "only Who-Is goes out on the discovery broadcast");

  const auto device_socket = opened(w, "10.77.0.2");
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", device_socket}, {"bytes", frames[1]}}), "null") << "ReadProperty";
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", device_socket}, {"bytes", frames[2]}}),
            "only Who-Is and ReadProperty are sent: Studio never writes to a device");
  // A unicast Who-Is after the refused write: once the device saw it, it saw all before.
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", device_socket}, {"bytes", frames[0]}}), "null");
  // The search for whoIs starts at the readProperty entry. The discovery above has already logged
  // Who-Is entries, and one of those would otherwise end the wait too early.
  ASSERT_TRUE(eventually([&] {
    auto text = test::read_text(log);
    return text.find("readProperty 10.77.0.1") != std::string::npos &&
           text.find("whoIs 10.77.0.1", text.find("readProperty")) != std::string::npos;
  })) << test::read_text(log);
  EXPECT_EQ(test::read_text(log).find("writeProperty"), std::string::npos) << test::read_text(log);
  EXPECT_EQ(w.dialogs(), 0u);
}

void unicast_replies_from_other_addresses_are_dropped() {
  test::TempFolder dir;
  const std::string script = "/usr/bin/python3 " + source_path("tests/unit/device_sockets/udp_responder.py");
  const auto both = (dir / "both.txt").string(), wrong = (dir / "wrong.txt").string();
  Peer answers(script + " 47900 both > " + both);
  Peer stranger(script + " 47901 only-wrong > " + wrong);
  ASSERT_TRUE(eventually([&] { return test::read_text(both) == "ready\n" && test::read_text(wrong) == "ready\n"; }));
  const Bytes who_is = from_hex("810a000801001008");

  DeviceSocketsWorld w;
  const auto right = opened(w, "127.0.0.1", 47900);
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", right}, {"bytes", who_is}}), "null");
  // A single receive call has to pass over the dropped packet and go on waiting; returning empty
  // at that point would fail here.
  EXPECT_EQ(received(w, right, 5000), to_bytes("right")) << "the reply from 127.0.0.2 came first and was dropped";
  EXPECT_EQ(received(w, right, 300), Bytes{}) << "nothing else came";

  const auto only_wrong = opened(w, "127.0.0.1", 47901);
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", only_wrong}, {"bytes", who_is}}), "null");
  EXPECT_EQ(received(w, only_wrong, 1000), Bytes{});
}

// In the child: the namespace's addresses and names, then its tests for gtest's main.
const bool namespace_child = [] {
  const char* dir = std::getenv("KL_DEVICE_NETNS");
  if (!dir) return false;
  std::string hosts = std::string(dir) + "/hosts";
  // The file must exist before the setup command runs, since mount --bind needs its source.
  test::write_text(hosts, hosts_file);
  const std::string setup =
      "ip link set lo up && ip addr add 203.0.113.7/32 dev lo && "
      "ip addr add 192.168.77.1/32 dev lo && mount --bind " +
      hosts + " /etc/hosts";
  // Leaves at once, before main. The parent then finds no line with four passed tests, instead of
  // cases that fail for want of an address.
  if (std::system(setup.c_str()) != 0) _exit(4);
  // The suite name must be the one the parent passes to run_in_own_namespaces below.
  test::register_namespace_cases(
      "DeviceNamespace",
      {{"OpensDevicesByAddressAndName", opens_devices_by_address_and_name},
       {"HubClosesConnectionsFromOtherComputers", hub_closes_connections_from_other_computers},
       {"BacnetDiscoveryAndReadsAcrossALink", bacnet_discovery_and_reads_across_a_link},
       {"UnicastRepliesFromOtherAddressesAreDropped", unicast_replies_from_other_addresses_are_dropped}});
  return true;
}();

TEST(DeviceSockets, InANetworkNamespaceOfTheirOwn) {
  ASSERT_EQ(npm_tools_missing({"bacstack"}), "");
  test::TempFolder dir;
  const auto out = test::run_in_own_namespaces("KL_DEVICE_NETNS", dir.str(), "DeviceNamespace");
  // The count is checked because a run whose filter matches nothing also counts as passed in
  // gtest. It must change with the number of registered cases.
  EXPECT_NE(out.find("[  PASSED  ] 4 tests."), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kl
