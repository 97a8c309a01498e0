#pragma once
// The Modbus TCP hub: programs on this computer connect to 127.0.0.1 and send requests;
// the page fetches them, plays the PLC, and hands the answer frames back. The hub has a
// listener thread and at most four connection threads of its own, outside the runtime's
// pools: each connection blocks in reads for up to a minute. When all four are taken, a
// newcomer gets the place of the connection that has waited longest for its next frame, so
// connections that send nothing (or a frame a byte at a time) cannot keep a program out;
// one that waits for the page's answer keeps its place.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/net/address.hpp"

namespace kl {

struct PlcRequest {
  std::uint64_t id = 0;
  Bytes bytes;  // the whole frame as read
};

struct HubTiming {
  std::chrono::milliseconds answer_deadline{2000};
  std::chrono::milliseconds read_timeout{60000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds idle_pause{10};
  std::chrono::milliseconds error_pause{50};
};

class PlcHub {
 public:
  static constexpr std::size_t max_connections = 4;
  static constexpr std::size_t max_queued = 64;
  static constexpr std::size_t max_answers = 257;

  explicit PlcHub(HubTiming timing = {});
  ~PlcHub();
  PlcHub(const PlcHub&) = delete;
  PlcHub& operator=(const PlcHub&) = delete;

  // The port listened on (the system's choice for 0).
  Result<std::uint16_t> start(std::uint16_t port);
  std::vector<PlcRequest> poll();
  // None: nothing is sent for that request.
  void respond(std::uint64_t id, std::optional<Bytes> bytes);
  void stop();

  struct Shared;
  struct Run;

 private:
  HubTiming timing_;
  std::mutex address_mu_;
  std::optional<net::SocketAddress> address_;
  // The stop of the running start: its listener and connections share it with nobody
  // else, so a later start never revives them.
  std::shared_ptr<Run> run_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kl
