#pragma once
// The recording stand-in for printer hosts and MTConnect agents (recording_host.py), on
// the namespace's addresses, and what it saw.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kltest {

inline std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stand-in's records, one per request it saw.
struct Recorder {
  kl::test::TempFolder dir;
  std::string log = (dir / "requests.jsonl").string();
  std::string out = (dir / "out.txt").string();
  Peer host{"/usr/bin/python3 " + source_path("tests/unit/machines/recording_host.py") + " " + log +
            " 192.168.77.1:80 192.168.77.1:8080 10.0.0.7:5000 10.0.0.7:80 [fd00::5]:5000 [fd00::5]:80 " +
            "127.0.0.1:5000 127.0.0.1:80 > " + out};

  Recorder() {
    EXPECT_TRUE(eventually([&] { return read_all(out) == "ready\n"; })) << read_all(out);
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_all(log));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // "<to> <request line> | Name: value | …" of the last request, body after "||".
  std::string last() const {
    auto all = requests();
    if (all.empty()) return "nothing";
    const auto& r = all.back();
    std::string s = r["to"].get<std::string>() + " " + r["line"].get<std::string>();
    for (const auto& h : r["headers"]) s += " | " + h[0].get<std::string>() + ": " + h[1].get<std::string>();
    if (!r["body"].get<std::string>().empty()) s += " || " + r["body"].get<std::string>();
    return s;
  }
};

}  // namespace kltest
