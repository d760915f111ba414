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
    std::vector<std::string> fields;
    EXPECT_TRUE(a.fields(fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"QSRV1", "tok", "PING"}));
  }
}

TEST(FrameAssembler, LengthsOutsideTheProtocol) {
  FrameAssembler big;
  big.feed(frame("", quillo::net::kMaxFrame + 1).data(), 4);
  EXPECT_EQ(big.state(), State::Bad);
  FrameAssembler empty;
  EXPECT_EQ(empty.feed(frame("", 0).data(), 4), 4u);
  EXPECT_EQ(empty.state(), State::Done);
  std::vector<std::string> fields{"left", "from", "before"};
  EXPECT_TRUE(empty.fields(fields));
  EXPECT_EQ(fields, std::vector<std::string>{""});
  FrameAssembler announced;  // a peer that announces much and sends little holds only what it sent
  announced.feed(frame("abc", quillo::net::kMaxFrame).data(), 7);
  EXPECT_EQ(announced.state(), State::Payload);
  EXPECT_TRUE(announced.headerComplete());
}

// A frame's fields, counted before they are made.
TEST(FrameFields, SplitAtEverySeparatorUpToTheirBound) {
  using quillo::net::kMaxFields;
  using quillo::net::splitFields;
  const std::string sep(1, quillo::net::kSep);
  struct Case {
    std::string payload;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {"PING", {"PING"}},
      {"a" + sep + "bc" + sep, {"a", "bc", ""}},
      {sep + sep, {"", "", ""}},
  };
  std::vector<std::string> out{"left", "from", "a", "longer", "frame"};  // reused, never shown
  for (const Case& c : cases) {
    EXPECT_TRUE(splitFields(c.payload, out)) << c.payload;
    EXPECT_EQ(out, c.fields) << c.payload;
  }
  EXPECT_TRUE(splitFields(std::string(kMaxFields - 1, quillo::net::kSep), out));
  EXPECT_EQ(out.size(), kMaxFields);
  EXPECT_FALSE(splitFields(std::string(kMaxFields, quillo::net::kSep), out));  // one field too many
}

// One connection's frames one after another: the next starts clean, a long frame's buffer is given back.
TEST(FrameAssembler, ResetForTheNextFrame) {
  FrameAssembler a;
  const std::string big(100000, 'b');
  a.feed(frame(big, static_cast<uint32_t>(big.size())).data(), 4);
  EXPECT_EQ(a.length(), big.size());
  a.reserve();
  a.feed(big.data(), big.size());
  ASSERT_EQ(a.state(), State::Done);
  EXPECT_EQ(a.payload(), big);
  a.reset();
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.headerComplete());
  const std::string next = frame("x", 1);
  EXPECT_EQ(a.feed(next.data(), next.size()), 5u);
  EXPECT_EQ(a.state(), State::Done);
  EXPECT_EQ(a.payload(), "x");
}

}  // namespace
