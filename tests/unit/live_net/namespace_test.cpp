// Opening device sockets where addresses and names are the test's own: this program runs
// again in a network and mount namespace that it makes (unshare; the tests run as root),
// with 203.0.113.7 and 192.168.77.1 on its loopback device and its own /etc/hosts bound
// over the system's. The tests of the namespace exist only in that child.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "live_net/live_net_world.hpp"
#include "plc/plc_world.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kl {
namespace {

using namespace kltest;

constexpr const char* hosts_file =
    "127.0.0.1 localhost\n"
    "203.0.113.7 both.plant.test\n"
    "192.168.77.1 both.plant.test\n"
    "203.0.113.7 far.plant.test\n";

net::SocketAddress at(std::array<std::uint8_t, 4> ip, std::uint16_t port) { return {net::IpAddress::v4(ip), port}; }

// Where a device socket's stream goes.
std::string peer_of(DeviceSocketTable& sockets, const std::string& id) {
  auto s = sockets.find_device_socket(std::uint32_t(std::stoul(id)));
  if (!s) return s.error();
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getpeername((*s)->socket.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  return net::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa))->text();
}

void opens_devices_by_address_and_name() {
  // Devices that listen; connections wait in the backlog, which is all an open needs.
  std::vector<net::Socket> devices;
  for (auto a : {at({127, 0, 0, 1}, 502), at({127, 0, 0, 1}, 1883), at({203, 0, 113, 7}, 502),
                 at({192, 168, 77, 1}, 502), at({203, 0, 113, 7}, 1883)}) {
    auto s = net::Socket::listen_tcp(a, 16);
    ASSERT_TRUE(s) << a.text() << ": " << s.error();
    devices.push_back(std::move(*s));
  }
  LiveNetWorld w;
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
  EXPECT_EQ(w.app.shown_messages()[0].message.substr(0, 56),
            "Connect to far.plant.test (203.0.113.7) with Modbus TCP?");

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
  auto len = at({192, 168, 77, 1}, 0).to_sockaddr(from);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), len), 0);
  sockaddr_storage to;
  len = at({127, 0, 0, 1}, port).to_sockaddr(to);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), len), 0);
  (void)far.set_read_timeout(std::chrono::seconds(60));
  send_hex(far, "000100000006010300000002");
  EXPECT_EQ(next_frame_hex(far), "closed");
  EXPECT_EQ(w.answer("kl_plc_poll"), "[]");
}

class InNamespace : public ::testing::Test {
 public:
  explicit InNamespace(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

// In the child: the namespace's addresses and names, then its tests for gtest's main.
const bool namespace_child = [] {
  const char* dir = std::getenv("KL_DEVICE_NETNS");
  if (!dir) return false;
  std::string hosts = std::string(dir) + "/hosts";
  test::write_text(hosts, hosts_file);
  const std::string setup =
      "ip link set lo up && ip addr add 203.0.113.7/32 dev lo && "
      "ip addr add 192.168.77.1/32 dev lo && mount --bind " +
      hosts + " /etc/hosts";
  if (std::system(setup.c_str()) != 0) _exit(4);
  struct Row {
    const char* name;
    void (*body)();
  } rows[] = {{"OpensDevicesByAddressAndName", opens_devices_by_address_and_name},
              {"HubClosesConnectionsFromOtherComputers", hub_closes_connections_from_other_computers}};
  for (const auto& r : rows)
    ::testing::RegisterTest("DeviceNamespace", r.name, nullptr, nullptr, __FILE__, __LINE__,
                            [body = r.body]() -> ::testing::Test* { return new InNamespace(body); });
  return true;
}();

TEST(DeviceSockets, InANetworkNamespaceOfTheirOwn) {
  test::TempFolder dir;
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  auto out = run_output("KL_DEVICE_NETNS=" + dir.str() + " unshare --net --mount -- " + exe +
                        " --gtest_filter='DeviceNamespace.*' 2>&1; echo \"exit $?\"");
  EXPECT_NE(out.find("[  PASSED  ] 2 tests."), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kl
