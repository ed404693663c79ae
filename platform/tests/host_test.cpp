/*
 * Checks that the computer name lacks ".local" and begins the host name.
 */
#include <gtest/gtest.h>

#include "platform/src/host.hpp"

TEST(Host, ComputerNameHasNoLocalSuffix) {
  std::string name = tw::platform::computer_name();
  EXPECT_FALSE(name.ends_with(".local"));
  EXPECT_TRUE(tw::platform::host_name().starts_with(name));
}
