/*
 * Reads access modes from parsed TOML nodes and writes them as `key = "value"` lines, checking
 * that errors carry the place of the value in the file and that each written mode reads back as
 * itself.
 */
#include <gtest/gtest.h>

#include "tw-protocol/src/agent_toml.hpp"

using namespace tw_protocol::agent;

TEST(AccessModeToml, ReadAndWrite) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"default_mode = \"auto\"", "auto"},
      {"default_mode = \"read_only\"", "read_only"},
      {"default_mode = \"Auto\"", "unknown variant `Auto`, expected one of `read_only`, `ask`, `auto`, `full` at line 1 column 16"},
      {"\ndefault_mode = 5", "invalid type: integer `5`, expected string or map at line 2 column 16"},
      {"default_mode = 1979-05-27T07:32:00Z", "invalid type: datetime, expected string or map at line 1 column 16"},
      {"default_mode = true", "invalid type: boolean `true`, expected string or map at line 1 column 16"},
  };
  for (const auto& c : cases) {
    toml::table t = toml::parse(c.text);
    std::string got;
    try {
      got = std::string(access_mode_from_toml(*t.get("default_mode")).name());
    } catch (const tw::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(access_mode_toml_line("routine_max_mode", AccessMode::ReadOnly), "routine_max_mode = \"read_only\"\n");
  for (auto m : {AccessMode::ReadOnly, AccessMode::Ask, AccessMode::Auto, AccessMode::Full}) {
    toml::table t = toml::parse(access_mode_toml_line("k", m));
    EXPECT_EQ(access_mode_from_toml(*t.get("k")), m);
  }
}
