#pragma once
// Device-socket commands through the real dispatcher and runtime, with the platform
// double: its event loop is the test's thread, so a call waits while draining it (the
// consent panel answers there, as the real one does).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/runtime.hpp"
#include "device_sockets/commands.hpp"
#include "device_sockets/state.hpp"
#include "platform/commands.hpp"
#include "support/fake_platform.hpp"

namespace kltest {

struct DeviceSocketsWorld {
  FakeApp app;
  kl::Runtime runtime{2, 4};
  kl::DeviceSocketTable sockets;
  kl::DeviceSocketCommands context{app, runtime, sockets};
  kl::CommandTable table{runtime};

  DeviceSocketsWorld() { table.add(kl::device_socket_commands(context)); }
  ~DeviceSocketsWorld() { runtime.stop(); }

  kl::RecordedReply call(const std::string& name, kl::Json args) {
    auto [answer, reply] = kl::recorded_answer();
    // As the page's text arrives: a positive number reads as unsigned.
    kl::CommandCall c{name, "main", kl::Json::parse(args.dump()), {}, answer};
    EXPECT_TRUE(table.dispatch(std::move(c)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reply.wait_for(5) && std::chrono::steady_clock::now() < until) app.drain();
    EXPECT_NE(reply.kind(), kl::RecordedReply::Kind::none) << name << " never answered";
    return reply;
  }
  // The answer text: JSON as written, or the error text.
  std::string answer(const std::string& name, kl::Json args) { return call(name, std::move(args)).text(); }
  std::string open(const std::string& protocol, const std::string& host, kl::Json port = nullptr) {
    return answer("kl_live_net_open", {{"protocol", protocol}, {"host", host}, {"port", port}});
  }
  std::size_t dialogs() { return app.shown_messages().size(); }
};

}  // namespace kltest
