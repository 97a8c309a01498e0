#pragma once
// A room for the edit log's tests: a host window, editors X and Y and a viewer V it approved
// after pairing, and a replica R that came with the session token when asked for.
#include <string>
#include <string_view>
#include <vector>

#include "live/session_world.hpp"

namespace kl::live::test {

inline std::vector<Envelope> of_kind(const std::vector<Envelope>& messages, std::string_view kind) {
  std::vector<Envelope> out;
  for (const auto& m : messages) {
    if (m.t == kind) out.push_back(m);
  }
  return out;
}

inline LiveServerConfig token_config(std::uint64_t log_cap = 10000) {
  auto c = World::starter_config();
  c.token = "t0k";
  c.log_cap = log_cap;
  return c;
}

// A joiner that paired with a new code, said hello and was approved in the role.
inline Joiner& approved(World& w, Joiner& host, std::string name, std::string role) {
  auto& j = w.join(w.invite(host), {{"name", Value(name)}});
  host.read();
  EXPECT_TRUE(host.send(msg("approve", body({{"c", u(w.client_of(j))}, {"role", Value(role)}}))).ok());
  j.read();
  return j;
}

inline Joiner& replica(World& w) {
  auto& r = w.connect();
  EXPECT_TRUE(r.send(msg("hello", hello_body("replica", {{"token", Value("t0k")}}))).ok());
  r.read();
  return r;
}

struct Room {
  explicit Room(bool with_replica = false) : w(token_config()), host(w.host()) {
    x = &approved(w, host, "X", "editor");
    y = &approved(w, host, "Y", "editor");
    v = &approved(w, host, "V", "viewer");
    if (with_replica) r = &replica(w);
    for (auto* j : {&host, x, y, v}) j->read();
  }
  ClientId id(Joiner& j) { return w.client_of(j); }

  World w;
  Joiner& host;
  Joiner* x = nullptr;
  Joiner* y = nullptr;
  Joiner* v = nullptr;
  Joiner* r = nullptr;
};

}  // namespace kl::live::test
