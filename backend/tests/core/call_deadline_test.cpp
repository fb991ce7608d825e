#include "core/call_deadline.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace kv {
namespace {

using std::chrono::milliseconds;

// Answers "{}" after `spaces` blanks sent one every 20 ms: no single read
// waits long, so only a total deadline cuts a long answer.
void trickle(httplib::Response& res, size_t spaces) {
  res.set_chunked_content_provider("application/json",
                                   [spaces](size_t offset, httplib::DataSink& sink) {
                                     if (offset >= spaces) {
                                       sink.write("{}", 2);
                                       sink.done();
                                       return true;
                                     }
                                     std::this_thread::sleep_for(milliseconds(20));
                                     return sink.write(" ", 1);
                                   });
}

struct Call {
  const char* path;
  milliseconds limit;
  bool answered = false;
  bool expired = false;
};

TEST(CallDeadline, OverlappingCallsAreEachCutAtTheirOwnDeadlineOnly) {
  testing::LoopbackServer server;
  server.start(
      [](const httplib::Request& req, httplib::Response& res) {
        trickle(res, req.path == "/quick" ? 5 : 150);  // 0.1 s or 3 s
      },
      "trickling server");
  // Long deadlines on quick answers beside short deadlines on slow ones, all
  // at once on the one watcher.
  std::vector<Call> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back({"/quick", milliseconds(20000)});
    calls.push_back({"/slow", milliseconds(200 + 50 * i)});
  }
  std::vector<std::thread> threads;
  for (Call& c : calls)
    threads.emplace_back([&c, port = server.port] {
      httplib::Client client("127.0.0.1", port);
      // Per read long enough for a call that waits for a free server thread.
      set_timeouts(client, milliseconds(10000));
      CallDeadline deadline(client, c.limit);
      const httplib::Result r = client.Get(c.path);
      c.expired = deadline.finish();
      c.answered = r && r->status == 200 && r->body.find("{}") != std::string::npos;
    });
  for (auto& t : threads) t.join();
  server.stop();
  for (const Call& c : calls) {
    const bool quick = std::string(c.path) == "/quick";
    EXPECT_EQ(c.answered, quick) << c.path << " " << c.limit.count();
    EXPECT_EQ(c.expired, !quick) << c.path << " " << c.limit.count();
  }
}

TEST(CallDeadline, FinishingTwiceGivesTheSameAnswer) {
  testing::LoopbackServer server;
  server.start([](const httplib::Request&, httplib::Response& res) { trickle(res, 150); },
               "trickling server");
  httplib::Client client("127.0.0.1", server.port);
  set_timeouts(client, milliseconds(1000));
  CallDeadline deadline(client, milliseconds(100));
  EXPECT_FALSE(client.Get("/"));
  EXPECT_TRUE(deadline.finish());
  EXPECT_TRUE(deadline.finish());
  server.stop();
}

}  // namespace
}  // namespace kv
