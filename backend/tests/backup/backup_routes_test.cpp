/*
 * Follows one backup through a running test server, from an empty list to the new copy's entry.
 */
#include <regex>

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace kv::backup {
namespace {

class BackupRoutesTest : public kv::testing::ServerTest {};

TEST_F(BackupRoutesTest, FreshInstallationListsNothingThenTheNewCopy) {
  auto empty = get("/api/admin/backups");
  ASSERT_EQ(empty.status, 200);
  // Comparing the raw body also fixes the order of the keys and an empty list rather than null.
  EXPECT_EQ(empty.body, R"({"backups":[],"count":0})");

  auto made = post("/api/admin/backup");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json["success"], true);
  const std::string file = made.json["file"];
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(kavorin-\d{8}-\d{6}\.db)"))) << file;
  EXPECT_GT(made.json["size_bytes"].get<int64_t>(), 0);

  auto listed = get("/api/admin/backups");
  ASSERT_EQ(listed.json["count"], 1);
  const auto& entry = listed.json["backups"][0];
  EXPECT_EQ(entry["file"], file);
  // Both answers must give the same size for the file.
  EXPECT_EQ(entry["size_bytes"], made.json["size_bytes"]);
  // The fraction is either absent or exactly six digits.
  EXPECT_TRUE(std::regex_match(entry["modified_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
}

}  // namespace
}  // namespace kv::backup
