#pragma once
// The open of a device, the same on both halves: a fresh entry is made under the lock,
// the device's reader thread opens the device and says how that went, and the command
// waits for that answer a bounded time.
#include <pthread.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "devices/device_table.hpp"

namespace kl {

// What a reader thread tells the waiting open: nothing on success, else the failure text.
using OpenReply = std::promise<std::optional<std::string>>;

inline constexpr std::chrono::milliseconds device_open_wait{5000};

// A detached thread named `name` (Linux thread names hold 15 characters); it ends on its
// own at its close flag.
template <class Body>
Status start_device_thread(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return fail("failed: " + e.code().message());
  }
  return ok_status();
}

// `reader(flag, reply)` runs on the new thread. Nothing on success, else the error text;
// after a failure nothing of this open is left in the half.
template <class Record, class Reader>
std::optional<std::string> open_device(DeviceHalf<Record>& half, const std::string& id, const std::string& window,
                                       const char* thread_name, std::chrono::milliseconds wait, Reader reader) {
  auto begun = half.begin_open(id, window);
  if (std::holds_alternative<typename DeviceHalf<Record>::Joined>(begun)) return std::nullopt;
  if (std::holds_alternative<typename DeviceHalf<Record>::Full>(begun)) return std::string(too_many_error);
  CloseFlag flag = std::get<CloseFlag>(begun);

  OpenReply reply;
  auto answer = reply.get_future();
  std::optional<std::string> failure;
  auto started = start_device_thread(
      thread_name, [reader = std::move(reader), flag, reply = std::move(reply)]() mutable { reader(flag, reply); });
  if (!started) {
    failure = started.error();
  } else if (answer.wait_for(wait) != std::future_status::ready) {
    failure = "failed: the device did not open in time";
  } else {
    try {
      failure = answer.get();
    } catch (const std::future_error&) {
      failure = "failed: the device reader ended without an answer";
    }
  }
  if (failure) half.abandon(id, flag);
  return failure;
}

}  // namespace kl
