#pragma once
// A command call with named JSON arguments from a window, and the record of its answer.
#include <string>
#include <utility>

#include "platform/command.hpp"

namespace kltest {

inline std::pair<kl::CommandCall, kl::RecordedReply> json_call(const std::string& name, const std::string& window,
                                                               kl::Json args) {
  kl::CommandCall c;
  c.name = name;
  c.window = window;
  c.payload = std::move(args);
  auto [answer, reply] = kl::recorded_answer();
  c.answer = answer;
  return {std::move(c), reply};
}

}  // namespace kltest
