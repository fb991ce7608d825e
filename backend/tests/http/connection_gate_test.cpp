/*
 * A table of request texts pins down when request_head_state calls a head partial, complete or too
 * large.
 */
#include "http/connection_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::http {
namespace {

TEST(RequestHead, EndsAtTheFirstLineThatIsOnlyCrLfAfterTheRequestLine) {
  struct Case {
    std::string text;
    HeadState state;
  };
  // The limit counts only while no end has been found. MAX_REQUEST_HEAD_BYTES bytes without an end
  // are still Partial and one more is TooLarge, yet the last case, longer than the limit but
  // properly ended, is Complete. Bytes after the blank line, such as the body "{}", do not change
  // the answer.
  const std::vector<Case> cases = {
      {"", HeadState::Partial},
      {"GET / HTTP/1.1", HeadState::Partial},
      {"GET / HTTP/1.1\r\n", HeadState::Partial},
      {"GET / HTTP/1.1\r\n\r\n", HeadState::Complete},
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadState::Partial},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", HeadState::Partial},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::Complete},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", HeadState::Complete},
      // Lines ended by a bare LF are lines all the same; only "\r\n" alone ends the head.
      {"GET / HTTP/1.1\nHost: x\n\n", HeadState::Partial},
      {"GET / HTTP/1.1\nHost: x\n\r\n", HeadState::Complete},
      {std::string(MAX_REQUEST_HEAD_BYTES, 'a'), HeadState::Partial},
      {std::string(MAX_REQUEST_HEAD_BYTES + 1, 'a'), HeadState::TooLarge},
      {"GET / HTTP/1.1\r\nX: " + std::string(MAX_REQUEST_HEAD_BYTES, 'a') + "\r\n\r\n",
       HeadState::Complete},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_head_state(c.text), c.state) << c.text.substr(0, 60);
}

}  // namespace
}  // namespace kv::http
