// Requests per second through the Modbus hub, with this program as the page (poll through
// the command table, answer at once), next to the same client against pymodbus's server.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "platform/commands.hpp"
#include "platform/net/socket.hpp"
#include "plc/client.hpp"
#include "plc/commands.hpp"
#include "plc/hub.hpp"

// Measures how many function-3 requests per second one Python client gets answered, first through
// a PlcHub in this process and then by a pymodbus server spawned as a child. For the hub, a thread
// polls and answers through the command table while the client script runs. For the server, a port
// is picked, the child is started, and the client runs once a connection is accepted. Both halves
// use the same client_rate, so the printed ratio compares the serving sides alone.
extern char** environ;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

kl::RecordedReply call(kl::CommandTable& table, const std::string& name, kl::Json args) {
  auto [answer, reply] = kl::recorded_answer();
  kl::CommandCall c{name, "main", kl::Json::parse(args.dump()), {}, answer};
  (void)table.dispatch(std::move(c));
  reply.wait_for(60000);
  return reply;
}

double client_rate(std::uint16_t port, const std::string& seconds) {
  auto out = run("/usr/bin/python3 " KL_SOURCE_DIR "/bench/plc/client_rate.py " + std::to_string(port) + " " + seconds);
  return out.empty() ? 0.0 : std::stod(out);
}

double through_hub(const std::string& seconds) {
  kl::Runtime runtime(2, 4);
  kl::PlcHub hub;
  kl::PlcClient client;
  kl::PlcCommands context{hub, client};
  kl::CommandTable table(runtime);
  table.add(kl::plc_commands(context));
  auto port = call(table, "kl_plc_start", {{"port", 0}}).json().at("port").get<std::uint16_t>();

  std::atomic<bool> done{false};
  std::thread page([&] {
    while (!done) {
      auto requests = call(table, "kl_plc_poll", kl::Json::object()).json();
      if (requests.empty()) std::this_thread::yield();
      for (const auto& r : requests) {
        auto req = r["bytes"].get<kl::Bytes>();
        // A Modbus TCP reply: the request's transaction id, protocol 0, length 7, the request's
        // unit id, function 3, four data bytes, then registers 10 and 11. Length 7 counts what
        // follows it: 1 + 1 + 1 + 4. It reads up to req[6], so a request needs at least seven
        // bytes.
        kl::Bytes answer = {req[0], req[1], 0, 0, 0, 7, req[6], 3, 4, 0, 10, 0, 11};
        call(table, "kl_plc_respond", {{"id", r["id"]}, {"bytes", answer}});
      }
    }
  });
  double rate = client_rate(port, seconds);
  // The page must keep answering until the client has finished, and be joined before the hub and
  // runtime it uses are stopped.
  done = true;
  page.join();
  hub.stop();
  runtime.stop();
  return rate;
}

double direct(const std::string& seconds) {
  std::uint16_t port = 0;
  {
    // Binding port 0 makes the system pick a free port; the listener closes at the end of this
    // block so that the child can bind it.
    auto s = kl::net::Socket::listen_tcp({kl::net::IpAddress::v4({127, 0, 0, 1}), 0}, 1);
    if (s) port = s->local_address()->port;
  }
  // With exec the shell becomes the Python process, so the pid that is signalled and waited for
  // below is the server's own.
  std::string server = "exec /usr/bin/python3 " KL_SOURCE_DIR "/tests/unit/plc/modbus_server.py " +
                       std::to_string(port) + " 2>/dev/null";
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), server.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return 0;
  // The server is up once it accepts.
  for (int i = 0; i < 600; ++i) {
    if (kl::net::Socket::connect_tcp({kl::net::IpAddress::v4({127, 0, 0, 1}), port}, std::chrono::seconds(1))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double rate = client_rate(port, seconds);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "5";
  const double hub = through_hub(seconds);
  const double server = direct(seconds);
  std::printf("function-3 requests per second, one pymodbus synchronous client, %s s each\n", seconds.c_str());
  std::printf("  through the hub (page: poll, answer at once): %10.1f\n", hub);
  std::printf("  pymodbus's own TCP server:                     %10.1f\n", server);
  std::printf("  hub / direct: %.2f (target at least 0.80)\n", server > 0 ? hub / server : 0.0);
  return 0;
}
