/*
 * Pins the JSON text of the update state, first as initial_info makes it and then with its
 * optional members set. Whole texts are compared, so member order and the choice between null and
 * leaving a member out are part of the contract.
 */
#include <gtest/gtest.h>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/update.hpp"

namespace json = tw_protocol::json;
using tw_protocol::update::initial_info;
using tw_protocol::update::UpdateInfo;

// An address of only spaces and a tab counts as empty: the status becomes "manual" and the message
// says why. Unset latest, checked_at and message are written as null, while unset stage, progress,
// last, size and notes do not appear.
TEST(UpdateInfo, InitialStateFollowsTheAddressAndSwitch) {
  struct Case {
    bool auto_update;
    const char* url;
    const char* text;
  } cases[] = {
      {true, "https://example.test/m.json",
       R"({"current":"1.0.0","enabled":true,"status":"idle","latest":null,"checked_at":null,"message":null,"requested":false})"},
      {false, "  \t ",
       R"j({"current":"1.0.0","enabled":false,"status":"manual","latest":null,"checked_at":null,"message":"update checks are off (update_url is empty)","requested":false})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_text(initial_info(c.auto_update, c.url)), c.text) << c.url;
}

TEST(UpdateInfo, OptionalMembersAppearWhenSetAndSortedFormSortsThem) {
  UpdateInfo info = initial_info(true, "u");
  info.status = "installing";
  info.stage = "downloading";
  // A quarter is exact in binary, so it prints as 0.25 without a rounding tail.
  info.progress = 0.25f;
  info.size = 123;
  info.notes = {"a"};
  info.last = tw_protocol::update::UpdateOutcome{"updated", "0.9.0", "1.0.0", 5};
  EXPECT_EQ(json::write_text(info),
            R"({"current":"1.0.0","enabled":true,"status":"installing","latest":null,"checked_at":null,"message":null,)"
            R"("stage":"downloading","progress":0.25,"requested":false,"last":{"result":"updated","from":"0.9.0","to":"1.0.0","at":5},)"
            R"("size":123,"notes":["a"]})");
  // Sorting reaches nested objects too: "last" now starts with "at".
  EXPECT_EQ(json::write_sorted_text(info),
            R"({"checked_at":null,"current":"1.0.0","enabled":true,"last":{"at":5,"from":"0.9.0","result":"updated","to":"1.0.0"},)"
            R"("latest":null,"message":null,"notes":["a"],"progress":0.25,"requested":false,"size":123,"stage":"downloading",)"
            R"("status":"installing"})");
}
