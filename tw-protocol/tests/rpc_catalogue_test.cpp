// The method catalogue: 83 distinct names, looked up exactly.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "tw-protocol/src/rpc/catalogue.hpp"

namespace rpc = tw_protocol::rpc;

TEST(RpcCatalogue, EightyThreeDistinctCaseSensitiveNames) {
  const auto& cat = rpc::catalogue();
  ASSERT_EQ(cat.size(), 83u);
  std::set<std::string_view> names;
  for (size_t i = 0; i < cat.size(); ++i) {
    // A method's enum value is its row number, so adding or moving a row means changing the enum
    // in step.
    EXPECT_EQ(static_cast<size_t>(cat[i].method), i);
    EXPECT_TRUE(names.insert(cat[i].name).second) << cat[i].name;
    auto found = rpc::find_method(cat[i].name);
    ASSERT_TRUE(found) << cat[i].name;
    EXPECT_EQ(*found, cat[i].method);
    // Changing one letter is enough to show that case counts: "share.state" becomes "Share.state"
    // and must not be found.
    std::string upper(cat[i].name);
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    EXPECT_FALSE(rpc::find_method(upper)) << upper;
  }
  EXPECT_EQ(cat.front().name, "share.state");
  EXPECT_EQ(cat.back().name, "pairing.refuse");
  // "agents." and "agents.list " show that neither a prefix nor a name with a trailing space
  // matches.
  for (std::string_view n : {"ping", "initialize", "tools/list", "tools/call", "", "agents.", "agents.list "})
    EXPECT_FALSE(rpc::find_method(n)) << n;
}
