/*
 * Tests the serial port layer against a pseudo-terminal pair instead of real hardware. The fixture
 * maps COM7 to the slave side and opens it, while the test plays the device on the other side
 * through pty. Data therefore runs from pty.write to port.read and from port.write to pty.readFor.
 */
#include "os/serial.h"

#include <gtest/gtest.h>

#include <string>

#include "os/clock.h"
#include "testing/fixture.h"
#include "testing/pty.h"

namespace serial = os::serial;

namespace {
// Opens the port for each test. The mapping has to exist before the open, because COM7 would
// otherwise resolve to another path.
class Serial : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_TRUE(pty.mapAs("COM7"));
    ASSERT_EQ(serial::Port::open("COM7", port), os::err::kOk);
  }
  hvtest::PtyPair pty;
  // Declared after pty and so destroyed before it: the port is closed while the terminal pair
  // still exists.
  serial::Port port;
};
}  // namespace

TEST_F(Serial, MappedNameOpensTheSlaveAsAPseudoTerminal) {
  EXPECT_TRUE(port.valid());
  EXPECT_TRUE(port.isPseudoTerminal());
  EXPECT_EQ(serial::devicePath("com7"), pty.slavePath());
  EXPECT_EQ(serial::devicePath("\\\\.\\COM7"), pty.slavePath());
}

// Without a mapping, COMn becomes ttyS(n-1), so COM12 gives /dev/ttyS11. A path is passed through
// unchanged. A name with no number, another prefix or the number 0 gives an empty path, and
// opening such a name fails with not found.
TEST(SerialNames, UnmappedAndOtherNames) {
  os::testing::TempRoot root;
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {{"COM1", "/dev/ttyS0"},
               {"com12", "/dev/ttyS11"},
               {"/dev/null", "/dev/null"},
               {"COM", ""},
               {"COMx", ""},
               {"LPT1", ""},
               {"COM0", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(serial::devicePath(c.name), c.path) << c.name;
  }
  serial::Port p;
  EXPECT_EQ(serial::Port::open("COMx", p), os::err::kNotFound);
  EXPECT_FALSE(p.valid());
}

// An open port is exclusive even within one process, and close is what releases it for the next
// open.
TEST_F(Serial, SecondOpenIsRefusedUntilTheFirstCloses) {
  serial::Port second;
  EXPECT_EQ(serial::Port::open("COM7", second), os::err::kAccessDenied);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(port.close(), os::err::kOk);
  EXPECT_FALSE(port.valid());
  EXPECT_EQ(serial::Port::open("COM7", second), os::err::kOk);
}

TEST_F(Serial, LineSettingsOnAPseudoTerminal) {
  serial::Line line;
  line.baud = 2400;
  EXPECT_EQ(port.setLine(line), os::err::kOk);
  serial::Line back;
  ASSERT_EQ(port.getLine(back), os::err::kOk);
  EXPECT_EQ(back.baud, 2400u);
  // Not one of the standard rates, so it is refused instead of being rounded to a near one.
  line.baud = 1234;
  EXPECT_EQ(port.setLine(line), os::err::kNotSupported);
  line.baud = 1200;
  EXPECT_EQ(port.setLine(line), os::err::kOk);
  ASSERT_EQ(port.getLine(back), os::err::kOk);
  EXPECT_EQ(back.baud, 1200u);
  // A pseudo-terminal stays 8-bit without parity, and the same line can be set again after a reopen.
  EXPECT_EQ(back.dataBits, 8);
  EXPECT_EQ(back.parity, serial::Parity::None);
  // Closing and opening again checks that settings left by the earlier use do not make the same
  // request fail.
  ASSERT_EQ(port.close(), os::err::kOk);
  ASSERT_EQ(serial::Port::open("COM7", port), os::err::kOk);
  EXPECT_EQ(port.setLine(line), os::err::kOk);
  EXPECT_EQ(port.setLine(line), os::err::kOk);
}

// With default timeouts a read returns what is there and does not wait for the buffer to fill: 0
// bytes on an idle line, 5 of 64 after "HELLO".
TEST_F(Serial, ReadGivesWhatWaitsAtOnce) {
  ASSERT_EQ(port.setLine({}), os::err::kOk);
  ASSERT_EQ(port.setTimeouts({}), os::err::kOk);
  char buf[64];
  // Starts at a value the read cannot leave by chance, so the 0 below proves that the count was
  // written.
  std::uint32_t got = 99;
  EXPECT_EQ(port.read(buf, sizeof buf, got), os::err::kOk);
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(pty.write("HELLO"));
  std::uint32_t waiting = 0;
  // Bytes cross the terminal with some delay, so the test waits until all 5 have arrived before it
  // times the read.
  ASSERT_TRUE(hvtest::waitFor([&] { return port.bytesWaiting(waiting) == 0 && waiting == 5; }, 10000));
  const std::uint64_t start = os::clock::steadyMicros();
  EXPECT_EQ(port.read(buf, sizeof buf, got), os::err::kOk);
  EXPECT_LT(os::clock::steadyMicros() - start, 500000u);
  EXPECT_EQ(std::string(buf, got), "HELLO");
  EXPECT_EQ(port.bytesWaiting(waiting), os::err::kOk);
  EXPECT_EQ(waiting, 0u);
}

TEST_F(Serial, WriteToAPeerThatNeverReadsTimesOut) {
  serial::Timeouts t;
  t.writeTotalMs = 200;
  ASSERT_EQ(port.setTimeouts(t), os::err::kOk);
  // Four mebibytes, far more than a terminal buffers, so the write must stall when nobody reads.
  const std::string big(4 << 20, 'x');
  std::uint32_t written = 0;
  EXPECT_EQ(port.write(big.data(), static_cast<std::uint32_t>(big.size()), written), os::err::kTimeout);
  // A timed-out write still reports how much went out, so the caller can tell partial output from
  // none.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
}

// The mask clears bit 7 in both directions: 0xC1 & 0x7F = 0x41 on reading, and 0xC2 & 0x7F = 0x42,
// the letter B, on writing.
TEST_F(Serial, SevenBitMaskClearsTheEighthBitBothWays) {
  port.setMask7(true);
  ASSERT_TRUE(pty.write("\xC1"));
  char c = 0;
  std::uint32_t got = 0;
  ASSERT_TRUE(hvtest::waitFor([&] { return port.read(&c, 1, got) == 0 && got == 1; }, 10000));
  EXPECT_EQ(static_cast<unsigned char>(c), 0x41);
  std::uint32_t written = 0;
  ASSERT_EQ(port.write("\xC2", 1, written), os::err::kOk);
  EXPECT_EQ(pty.readFor(5000), "B");
}
