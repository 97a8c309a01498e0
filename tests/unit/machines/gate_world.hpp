#pragma once
// The LAN gates' commands through the real dispatcher and runtime, with the credential
// store's double and a resolver that counts what it is asked (and asks the system).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/runtime.hpp"
#include "hostfetch/commands.hpp"
#include "machines/commands.hpp"
#include "machines/gate.hpp"
#include "platform/commands.hpp"
#include "platform/fake/fake_credentials.hpp"
#include "windows/suite.hpp"

namespace kltest {

class CountingResolver final : public kl::gate::Resolver {
 public:
  kl::Result<std::vector<kl::net::SocketAddress>> resolve(const std::string& host, std::uint16_t port) override {
    ++asked;
    return kl::gate::system_resolver().resolve(host, port);
  }
  std::atomic<int> asked{0};
};

struct GateWorld {
  // `real`: a credential store other than the double (the Secret Service, say).
  explicit GateWorld(bool suite_mode = true, kl::platform::CredentialStore* real = nullptr)
      : suite("/nonexistent", suite_mode, std::nullopt), machines{suite, real ? *real : store, resolver} {
    table.add(kl::machine_commands(machines));
    table.add(kl::host_fetch_commands(host_fetch));
  }
  ~GateWorld() { runtime.stop(); }

  // Hands the call on without waiting for its answer.
  kl::RecordedReply send(const std::string& name, kl::Payload payload, kl::Headers headers = {},
                         std::string window = "main") {
    auto [answer, reply] = kl::recorded_answer();
    kl::CommandCall c{name, std::move(window), std::move(payload), std::move(headers), answer};
    EXPECT_TRUE(table.dispatch(std::move(c)));
    return reply;
  }
  kl::RecordedReply call(const std::string& name, kl::Payload payload, kl::Headers headers = {},
                         std::string window = "main") {
    auto reply = send(name, std::move(payload), std::move(headers), std::move(window));
    EXPECT_TRUE(reply.wait_for(120000)) << name << " never answered";
    return reply;
  }
  // The answer as text: JSON as written, the error text, or the frame's parts.
  std::string fetch(const std::string& url) { return shown(call("kl_host_fetch", kl::Json{{"url", url}})); }
  std::string machine(kl::Headers headers, kl::Payload body = kl::Json(nullptr)) {
    return shown(call("kl_machine_request", std::move(body), std::move(headers)));
  }
  std::string key(const std::string& command, kl::Json args, std::string window = "main") {
    return shown(call(command, kl::Json(std::move(args)), {}, std::move(window)));
  }

  // "<status> <header JSON> <body>" for a frame.
  static std::string shown(const kl::RecordedReply& r) {
    if (r.kind() != kl::RecordedReply::Kind::bytes) return r.text();
    auto b = r.bytes();
    if (b.size() < 6) return "short frame";
    const unsigned status = unsigned(b[0]) << 8 | b[1];
    const std::size_t n = std::size_t(b[2]) << 24 | std::size_t(b[3]) << 16 | std::size_t(b[4]) << 8 | b[5];
    if (b.size() < 6 + n) return "short frame";
    return std::to_string(status) + " " + std::string(b.begin() + 6, b.begin() + 6 + long(n)) + " " +
           std::string(b.begin() + 6 + long(n), b.end());
  }

  kl::Runtime runtime{2, 4};
  kl::Suite suite;
  kl::platform::fake::FakeCredentialStore store;
  CountingResolver resolver;
  kl::MachineCommands machines;
  kl::HostFetchCommands host_fetch{suite, resolver};
  kl::CommandTable table{runtime};
};

inline kl::Headers headers(std::initializer_list<std::pair<const char*, std::string>> items) {
  kl::Headers h;
  for (const auto& [name, value] : items) h.set(name, value);
  return h;
}

}  // namespace kltest
