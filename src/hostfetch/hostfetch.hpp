#pragma once
// The MTConnect agent gate: one GET of an agent's probe, current, sample or assets, on a
// host whose every address is on the local network.
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "machines/gate.hpp"

namespace kl {

// "/" request or "/" device "/" request, with an optional query of visible ASCII.
bool mtconnect_path_allowed(std::string_view path);

// The framed answer or the gate's error text. Blocks on the resolver and the network, for
// at most 15 seconds on the agent; `stop` ends that wait as cancelled.
Result<Bytes> host_fetch(bool suite_mode, std::string_view url, gate::Resolver& resolver, std::stop_token stop);

}  // namespace kl
