// A full disk as the frame answers it: a write that finds no room is a 507
// with the user's message, reads go on, and writes succeed again, on the
// same server, once the disk has room. The disk is SQLite's page limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "http/errors.h"
#include "store/engine.h"
#include "store/testing.h"
#include "support/test_server.h"

namespace kv::http {
namespace {

class DiskFullTest : public kv::testing::ServerTest {
 protected:
  // A write to a file that finds the disk full, as the upload of a restore
  // or any other file a handler writes.
  void add_routes(Router& router) override {
    router.post("/api/test/file-on-full-disk", [](Context&) -> Json {
      throw std::filesystem::filesystem_error("No se pudo escribir",
                                              std::make_error_code(std::errc::no_space_on_device));
    });
  }
  void TearDown() override {
    set_page_limit_for_test(store::engine(), 0);
    ServerTest::TearDown();
  }
  std::vector<std::string> client_names() {
    std::vector<std::string> names;
    for (const auto& c : get("/api/clients").json) names.push_back(c["name"]);
    return names;
  }
};

TEST_F(DiskFullTest, AWriteIsA507ReadsGoOnAndWritesResumeOnceThereIsRoom) {
  ASSERT_EQ(post("/api/clients", {{"name", "Antes"}}).status, 200);
  std::vector<std::string> kept = {"Antes"};
  // No page beyond the file's present size.
  set_page_limit_for_test(store::engine(), 1);
  kv::testing::Reply refused;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "Cliente " + std::to_string(i);
    refused = post("/api/clients", {{"name", name}, {"notes", std::string(3000, 'n')}});
    if (refused.status != 200) break;
    kept.push_back(name);
  }
  ASSERT_EQ(refused.status, 507) << refused.body;
  EXPECT_EQ(refused.json["detail"], DISK_FULL_DETAIL);
  EXPECT_FALSE(refused.json.contains("correlation_id"));

  const auto listed = get("/api/clients");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(client_names(), kept);
  EXPECT_EQ(get("/api/dashboard").status, 200);

  set_page_limit_for_test(store::engine(), 1 << 30);  // room again
  const auto again = post("/api/clients", {{"name", "Después"}, {"notes", std::string(3000, 'n')}});
  EXPECT_EQ(again.status, 200) << again.body;
  kept.push_back("Después");
  EXPECT_EQ(client_names(), kept);
}

TEST_F(DiskFullTest, AFileThatFindsTheDiskFullIsA507Too) {
  const auto r = post("/api/test/file-on-full-disk");
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(r.json["detail"], DISK_FULL_DETAIL);
}

}  // namespace
}  // namespace kv::http
