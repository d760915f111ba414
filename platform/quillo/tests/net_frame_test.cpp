// The frame assembler of the server's request reader: frames put together from bytes as they arrive.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net.h"

namespace {

using quillo::net::FrameAssembler;
using State = FrameAssembler::State;

std::string frame(const std::string& payload, uint32_t length) {
  uint32_t be = htonl(length);
  return std::string(reinterpret_cast<const char*>(&be), 4) + payload;
}

TEST(FrameAssembler, ByteByByteOrAllAtOnce) {
  const std::string f = frame(
                            "QSRV1\x1f"
                            "tok\x1f"
                            "PING",
                            14) +
                        "trailing bytes";
  for (size_t step : {size_t{1}, size_t{3}, f.size()}) {
    SCOPED_TRACE(step);
    FrameAssembler a;
    size_t used = 0;
    for (size_t at = 0; at < f.size() && a.state() != State::Done; at += step) {
      EXPECT_EQ(a.headerComplete(), at >= 4);
      used += a.feed(f.data() + at, std::min(step, f.size() - at));
    }
    EXPECT_EQ(a.state(), State::Done);
    EXPECT_EQ(used, 18u);  // never past the frame
    EXPECT_EQ(a.fields(), (std::vector<std::string>{"QSRV1", "tok", "PING"}));
  }
}

TEST(FrameAssembler, LengthsOutsideTheProtocol) {
  FrameAssembler big;
  big.feed(frame("", quillo::net::kMaxFrame + 1).data(), 4);
  EXPECT_EQ(big.state(), State::Bad);
  FrameAssembler empty;
  EXPECT_EQ(empty.feed(frame("", 0).data(), 4), 4u);
  EXPECT_EQ(empty.state(), State::Done);
  EXPECT_EQ(empty.fields(), std::vector<std::string>{""});
  FrameAssembler announced;  // a peer that announces much and sends little holds only what it sent
  announced.feed(frame("abc", quillo::net::kMaxFrame).data(), 7);
  EXPECT_EQ(announced.state(), State::Payload);
  EXPECT_TRUE(announced.headerComplete());
}

}  // namespace
