/*
 * Checks that an unknown command name finds nothing, and the words of its refusal.
 */
#include <gtest/gtest.h>

#include "lib/dispatch.hpp"

TEST(Dispatch, UnknownNameIsNotFound) {
  EXPECT_EQ(kl::find_command("kl_nothing"), nullptr);
  EXPECT_EQ(kl::command_not_found("kl_x"), "Command kl_x not found");
}
