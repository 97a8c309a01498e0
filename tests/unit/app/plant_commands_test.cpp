// The device-socket and Modbus commands are in the shell's table, for every window.
#include <gtest/gtest.h>

#include "support/shell_fixture.hpp"

namespace {

TEST(PlantCommands, AreInstalledForEveryWindow) {
  kltest::ShellWorld w;
  // Nothing has been connected in this fresh world, so each answer is the command's idle one: an
  // empty list, null, false for closing id 1, and an error text for sending to it.
  struct Case {
    const char* name;
    const char* window;
    kl::Json args;
    std::string answer;
  } cases[] = {
      {"kl_plc_poll", "main", kl::Json::object(), "[]"},
      {"kl_plc_poll", "app-korvelin-1", kl::Json::object(), "[]"},
      {"kl_plc_disconnect", "popup-1", kl::Json::object(), "null"},
      {"kl_live_net_close", "app-halvoric-2", {{"id", 1u}}, "false"},
      {"kl_live_net_send", "main", {{"id", 1u}, {"bytes", kl::Json::array()}}, "no such connection (it was closed)"},
  };
  // A command absent from the table, or refused to that window, could not give the expected text.
  for (const auto& c : cases) EXPECT_EQ(w.call(c.name, c.window, c.args).text(), c.answer) << c.name << " " << c.window;
}

}  // namespace
