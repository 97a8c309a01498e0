#pragma once
// Why the live server closes a connection that broke the protocol; the name is the close reason.
#include <cstdint>
#include <string>
#include <string_view>

namespace kl::live {

enum class LiveErrorKind : std::uint8_t {
  bad_message = 0,
  wrong_code = 1,
  bad_frame = 2,
  order = 3,
  role = 4,
  exhausted = 5,
  state = 6,
};

constexpr std::string_view error_kind_name(LiveErrorKind kind) {
  switch (kind) {
    case LiveErrorKind::bad_message:
      return "bad_message";
    case LiveErrorKind::wrong_code:
      return "wrong_code";
    case LiveErrorKind::bad_frame:
      return "bad_frame";
    case LiveErrorKind::order:
      return "order";
    case LiveErrorKind::role:
      return "role";
    case LiveErrorKind::exhausted:
      return "exhausted";
    case LiveErrorKind::state:
      return "state";
  }
  return "state";
}

inline void write_error_kind(std::string& out, LiveErrorKind kind) { out += error_kind_name(kind); }

}  // namespace kl::live
