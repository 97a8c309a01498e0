#pragma once
// A raw-body call with one request header, dispatched through a command table and
// waited for (a minute at most).
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/commands.hpp"

namespace kltest {

inline kl::RecordedReply raw_call(const kl::CommandTable& table, const std::string& name, const std::string& header,
                                  const std::optional<std::string>& value, kl::Payload body) {
  kl::CommandCall c;
  c.name = name;
  c.window = "main";
  c.payload = std::move(body);
  if (value) c.headers.set(header, *value);
  auto [answer, reply] = kl::recorded_answer();
  c.answer = answer;
  EXPECT_TRUE(table.dispatch(std::move(c)));
  reply.wait_for(60000);
  return reply;
}

}  // namespace kltest
