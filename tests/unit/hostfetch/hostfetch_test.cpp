// The MTConnect gate's rules as tables: the agent paths it lets through, and the order of its
// refusals (a refusal before resolution asks the resolver nothing).
#include <gtest/gtest.h>

#include "hostfetch/hostfetch.hpp"
#include "machines/gate_world.hpp"

namespace kl {
namespace {

using namespace kltest;

// The accepted rows are an agent word (probe, current, sample or assets, in lower case), with at
// most one device name before it and an optional query after it. The limits sit between
// neighbouring rows: 80 characters pass for a device and 81 fail, 2000 pass for a query and 2001
// fail.
TEST(HostFetchGate, MtconnectPaths) {
  struct Row {
    std::string path;
    bool allowed;
  } rows[] = {
      {"/probe", true},
      {"/current", true},
      {"/Mill-3/sample?from=100&count=50", true},
      {"/assets?", true},  // an empty query
      {"/" + std::string(80, 'd') + "/current", true},
      {"/current?" + std::string(2000, 'q'), true},
      {"/current?" + std::string(2001, 'q'), false},
      {"/current?a#b", false},
      {"/current?a\\b", false},
      {"/current?a b", false},
      {"/" + std::string(81, 'd') + "/current", false},
      {"/./current", false},
      {"/../current", false},
      {"/mill 3/current", false},
      {"/mill%3/current", false},
      {"/mill/3/current", false},
      {"/probe/", false},
      {"//current", false},
      {"/Probe", false},
      {"/status", false},
      {"/", false},
  };
  for (const auto& r : rows) EXPECT_EQ(mtconnect_path_allowed(r.path), r.allowed) << r.path;
}

TEST(HostFetchGate, RefusalsAskNothing) {
  struct Row {
    const char* url;
    const char* error;
  } rows[] = {
      {"https://10.0.0.7/probe", "not_allowed: plain http to a local machine only"},
      {"HTTP://10.0.0.7/probe", "not_allowed: plain http to a local machine only"},
      {"", "not_allowed: plain http to a local machine only"},
      {"http://10.0.0.7", "not_allowed: no path"},
      {"http://[fd00::5]/current", "bad port"},
      {"http://10.0.0.7:0/current", "bad address"},
      {"http://10.0.0.7/status", "not_allowed: that is not an MTConnect agent path"},
  };
  // One world serves the whole table, so the resolver's count below covers all the rows together.
  GateWorld w;
  for (const auto& r : rows) EXPECT_EQ(w.fetch(r.url), r.error) << r.url;
  EXPECT_EQ(w.resolver.asked, 0);
  EXPECT_NE(w.key("kl_host_fetch", Json::object()).find("url"), std::string::npos) << "the command layer's own";

  // Outside the suite that refusal comes first: "nonsense" would otherwise fail on its scheme.
  GateWorld off(false);
  EXPECT_EQ(off.fetch("nonsense"), "off: not the suite");
  EXPECT_EQ(off.fetch("http://10.0.0.7/probe"), "off: not the suite");
}

}  // namespace
}  // namespace kl
