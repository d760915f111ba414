/*
 * Checks the settings store from two sides: values go in and out through the Set and Get calls,
 * and the helpers look straight into the registry below the local machine root to see which key
 * and which type resulted. The calls take a section and, in their Ex forms, a component index,
 * which together choose the key. Tests that change process-wide state, such as the partition, the
 * default component or read-only access, do so in a child process, so that the state dies with it.
 * The child returns its failures as text, and an empty text means that it passed.
 */
#include "hvrt/hvparam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hvrt/hvmain.h"
#include "os/env.h"
#include "os/reg.h"
#include "rt_child.h"
#include "testing/fixture.h"

namespace {
using rttest::Checks;
using rttest::inChild;

// Probes by opening for reading rather than creating, so that asking about an absent key does not
// make it appear.
bool keyExists(const std::string& path) {
  os::reg::Key k;
  return os::reg::Key::open(os::reg::Root::LocalMachine, path, os::reg::Read, k) == 0;
}
// A failed create is recorded, but the test goes on with the returned key. A caller may drop the
// result when it only needs the key to exist, as RewriteWithStoredType does for the Global
// section.
os::reg::Key createKey(const std::string& path) {
  os::reg::Key k;
  EXPECT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, path, os::reg::AllAccess, k), 0u);
  return k;
}
// Gives 0 when either the key or the value cannot be read, so comparing with 0 asks whether the
// value is absent.
std::uint32_t storedType(const std::string& path, const char* name) {
  os::reg::Key k;
  if (os::reg::Key::open(os::reg::Root::LocalMachine, path, os::reg::Read, k) != 0) return 0;
  os::reg::Value v;
  if (k.get(name, v) != 0) return 0;
  return v.type;
}

// The store settles the partition once per process: every test pins it to "not partitioned" and forgets
// what an earlier test settled, so that the children a test forks settle their own.
class Settings : public hvtest::RootTest {
 protected:
  // The reset comes after the variable is set, so that the next settings call settles on the
  // pinned value and not on one left from before.
  void SetUp() override {
    hvtest::RootTest::SetUp();
    os::env::set("HVQUILLOPARTITION", "0");
    hvResetPartition();
  }
};

TEST_F(Settings, ComponentKeyPathsPerPartition) {
  EXPECT_EQ(inChild([&] {
              Checks c;
              // Index 4 selects the Brevant component and the section becomes a key below it,
              // giving Halvern\Brevant\Logs.
              c.eq(SetParamStringEx("Logs Directory", "/var/log/hv", "Logs", 4), 1, "written");
              c.check(keyExists("Software\\Tarnwell\\Halvern\\Brevant\\Logs"), "Brevant\\Logs");
              char out[256] = "";
              c.eq(GetParamStringEx("Logs Directory", out, "Logs", 4), 1, "read");
              c.eq(std::string(out), std::string("/var/log/hv"), "value");
              return c.failures;
            }),
            "");
  EXPECT_EQ(inChild([&] {
              // Must come before the first settings call of this child, because that call settles
              // the partition for the rest of the process. With 2, the key "Partition 2" is put
              // between the root and the component.
              os::env::set("HVQUILLOPARTITION", "2");
              Checks c;
              c.eq(SetParamIntEx("Port", 3000, "Network", 0), 1, "written");
              c.check(keyExists("Software\\Tarnwell\\Halvern\\Partition 2\\Monitor\\Network"),
                      "Partition 2\\Monitor\\Network");
              c.check(!keyExists("Software\\Tarnwell\\Halvern\\Monitor\\Network"),
                      "not the unpartitioned key");
              return c.failures;
            }),
            "");
  // A section may go several keys deep; a global value sits below the root itself.
  EXPECT_EQ(SetGlobalParamString("Host", "h1", "Brevant\\PortMap"), 1);
  EXPECT_TRUE(keyExists("Software\\Tarnwell\\Halvern\\Brevant\\PortMap"));
  char host[256] = "";
  EXPECT_EQ(GetGlobalParamString("Host", host, "Brevant\\PortMap"), 1);
  EXPECT_STREQ(host, "h1");
}

TEST_F(Settings, TextLengthLimitAndEmptyValues) {
  os::reg::Key k = createKey("Software\\Tarnwell\\Halvern\\Monitor\\Texts");
  // A text of 255 characters and its terminating zero just fill the 256 bytes of out, while 256
  // characters would need 257.
  std::string t255(255, 'a'), t256(256, 'b');
  ASSERT_EQ(k.setText("t255", t255), 0u);
  ASSERT_EQ(k.setText("t256", t256), 0u);
  ASSERT_EQ(k.setText("empty", ""), 0u);
  char out[256];
  EXPECT_EQ(GetParamStringEx("t255", out, "Texts", 0), 1);
  EXPECT_EQ(std::string(out), t255);
  // The marker shows that a refused read leaves the caller's buffer alone: a text too long, a
  // missing value and a missing section all return 0 without touching it.
  std::strcpy(out, "untouched");
  EXPECT_EQ(GetParamStringEx("t256", out, "Texts", 0), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(GetParamStringEx("missing", out, "Texts", 0), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(GetParamStringEx("x", out, "NoSuchSection", 0), 0);
  EXPECT_STREQ(out, "untouched");
  // An empty value also returns 0 but does clear the buffer, so a default placed there beforehand
  // survives a missing value and not an empty one.
  EXPECT_EQ(GetParamStringEx("empty", out, "Texts", 0), 0);
  EXPECT_STREQ(out, "");
  // Readers write nothing back.
  EXPECT_FALSE(keyExists("Software\\Tarnwell\\Halvern\\Monitor\\NoSuchSection"));
  // Lists are read whole; missing, empty and numbers read as nothing.
  const std::string list(300, 'c');
  ASSERT_EQ(k.setText("list", list), 0u);
  ASSERT_EQ(k.setNumber("number", 7), 0u);
  // GetParamText has no caller's buffer to fit, so 300 characters come back whole, as does the
  // text of 256 that GetParamStringEx refused above.
  EXPECT_EQ(GetParamText("list", "Texts", 0), list);
  EXPECT_EQ(GetParamText("t256", "Texts", 0), t256);
  EXPECT_EQ(GetParamText("t255", "Texts", -1), t255);  // the default component, Monitor
  for (const char* name : {"missing", "empty", "number"})
    EXPECT_EQ(GetParamText(name, "Texts", 0), std::nullopt) << name;
  EXPECT_EQ(GetParamText("list", "NoSuchSection", 0), std::nullopt);
}

TEST_F(Settings, NumbersKeepCallersDefault) {
  int value = 77;
  // Nothing is stored yet, so the call fails and value keeps the 77 that stands for the caller's
  // default.
  EXPECT_EQ(GetParamIntEx("Cycle", &value, "Agent", 0), 0);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(SetParamIntEx("Cycle", 15, "Agent", 0), 1);
  EXPECT_EQ(GetParamIntEx("Cycle", &value, "Agent", 0), 1);
  EXPECT_EQ(value, 15);
  EXPECT_EQ(storedType("Software\\Tarnwell\\Halvern\\Monitor\\Agent", "Cycle"), os::reg::Number);
  // A text of four bytes or more does not fit a number.
  EXPECT_EQ(SetParamStringEx("Name", "long text", "Agent", 0), 1);
  // The failed read must leave the 15 from the last successful one in place.
  EXPECT_EQ(GetParamIntEx("Name", &value, "Agent", 0), 0);
  EXPECT_EQ(value, 15);
  // Indexes outside the component table name nothing.
  EXPECT_EQ(SetParamIntEx("Cycle", 1, "Agent", 7), 0);
  EXPECT_EQ(GetParamIntEx("Cycle", &value, "Agent", -1), 0);
}

TEST_F(Settings, RewriteWithStoredType) {
  os::reg::Key k = createKey("Software\\Tarnwell\\Halvern\\Monitor\\Typed");
  ASSERT_EQ(k.setNumber("num", 1), 0u);
  ASSERT_EQ(k.setText("txt", "old"), 0u);
  // The new value is given as text in both cases and converted to the type already stored, so "42"
  // becomes the number 42 here and stays text below. Success is 0, unlike the 1 of the other
  // setters; -2 means the key has no such value and -1 that the key itself is missing.
  EXPECT_EQ(SetParamUnknownTypeEx("num", "42", "Typed", 0), 0);
  EXPECT_EQ(SetParamUnknownTypeEx("txt", "42", "Typed", 0), 0);
  EXPECT_EQ(SetParamUnknownTypeEx("absent", "42", "Typed", 0), -2);
  EXPECT_EQ(SetParamUnknownTypeEx("absent", "42", "NoKey", 0), -1);
  int num = 0;
  EXPECT_EQ(GetParamIntEx("num", &num, "Typed", 0), 1);
  EXPECT_EQ(num, 42);
  EXPECT_EQ(storedType("Software\\Tarnwell\\Halvern\\Monitor\\Typed", "txt"), os::reg::Text);
  char out[256] = "";
  EXPECT_EQ(GetParamStringEx("txt", out, "Typed", 0), 1);
  EXPECT_STREQ(out, "42");
  // A rewrite needs a stored type to follow, so the failed calls must have created neither the
  // value nor the key.
  EXPECT_EQ(storedType("Software\\Tarnwell\\Halvern\\Monitor\\Typed", "absent"), 0u);
  EXPECT_FALSE(keyExists("Software\\Tarnwell\\Halvern\\Monitor\\NoKey"));

  createKey("Software\\Tarnwell\\Halvern\\Global");
  // Stores a number first, so that the rewrite below has to turn "9" into the number 9.
  EXPECT_EQ(SetGlobalParamInt("g", 5, "Global"), 1);
  EXPECT_EQ(SetGlobalParamUnknownType("g", "9", "Global"), 0);
  int g = 0;
  EXPECT_EQ(GetGlobalParamInt("g", &g, "Global"), 1);
  EXPECT_EQ(g, 9);
}

TEST_F(Settings, GetParamReportsType) {
  SetParamStringEx("text", "hello", "Mixed", 1);
  // The four bytes all differ, so a number cut short or copied in the wrong order would not
  // compare equal.
  SetParamIntEx("number", 0x01020304, "Mixed", 1);
  char out[256] = "";
  int type = 0;
  EXPECT_EQ(GetParam("text", out, "Mixed", 1, &type), 1);
  EXPECT_EQ(type, HV_REG_TEXT);
  EXPECT_STREQ(out, "hello");
  int number = 0;
  // The same untyped output parameter takes a text or an int, so the caller must pass room for
  // either and look at type to know which one arrived.
  EXPECT_EQ(GetParam("number", &number, "Mixed", 1, &type), 1);
  EXPECT_EQ(type, HV_REG_NUMBER);
  EXPECT_EQ(number, 0x01020304);
  EXPECT_EQ(GetParam("none", out, "Mixed", 1, &type), 0);
}

TEST_F(Settings, DefaultComponentFollowsSetSolution) {
  // The same name and section hold a different text in three components, so the text read back
  // tells which component was the default.
  SetParamStringEx("v", "monitor", "S", 0);
  SetParamStringEx("v", "perf", "S", 1);
  SetParamStringEx("v", "analyzer", "S", 3);
  EXPECT_EQ(inChild([&] {
              Checks c;
              char out[256] = "";
              c.eq(GetParamString("v", out, "S"), 1, "read");
              c.eq(std::string(out), std::string("monitor"), "Monitor without SetSolution");
              // The read above fell back to Monitor without settling the choice, so this first
              // unforced call still takes effect. The second argument forces a change: (3, 0)
              // selects 3, (1, 0) then leaves 3 in place, and (1, 1) moves to 1.
              SetSolution(3, 0);
              GetParamString("v", out, "S");
              c.eq(std::string(out), std::string("analyzer"), "first call chooses");
              SetSolution(1, 0);
              GetParamString("v", out, "S");
              c.eq(std::string(out), std::string("analyzer"), "unforced call changes nothing");
              SetSolution(1, 1);
              GetParamString("v", out, "S");
              c.eq(std::string(out), std::string("perf"), "forced call");
              c.eq(SetParamInt("n", 3, "S"), 1, "set in default component");
              int n = 0;
              // Reads with an explicit index to prove where the call without one has written.
              c.eq(GetParamIntEx("n", &n, "S", 1), 1, "in Performance Manager");
              c.eq(n, 3, "value");
              c.eq(SetParamUnknownType("n", "8", "S"), short(0), "rewrite");
              c.eq(GetParamInt("n", &n, "S"), 1, "read back");
              c.eq(n, 8, "rewritten");
              return c.failures;
            }),
            "");
}

TEST_F(Settings, ProfileStringDefaults) {
  SetParamStringEx("empty", "", "P", 2);
  SetParamStringEx("set", "value", "P", 2);
  EXPECT_EQ(GetProfileStr(2, "P", "missing", "dflt"), "dflt");
  // An empty value counts as not set, so the default is returned just as for a missing one.
  EXPECT_EQ(GetProfileStr(2, "P", "empty", "dflt"), "dflt");
  EXPECT_EQ(GetProfileStr(2, "P", "set", "dflt"), "value");
}

TEST_F(Settings, ReadOnlyProcessCannotOpenWithAllAccess) {
  // Stored before the child is started, because the child can no longer write once the hive is
  // read-only for it.
  SetParamIntEx("n", 4, "RO", 0);
  SetParamStringEx("t", "x", "RO", 0);
  SetGlobalParamInt("g", 4, "RO");
  EXPECT_EQ(inChild([&] {
              os::env::set("HALVERN_HIVE_READONLY", "1");
              Checks c;
              int n = 0;
              c.eq(GetParamIntEx("n", &n, "RO", 0), 1, "read access works");
              char out[256] = "";
              c.eq(GetParamStringEx("t", out, "RO", 0), 1, "text read works");
              // The value is there, since GetParamIntEx has just read it, so the 0 comes from the
              // access that the call asks for and not from a missing value.
              c.eq(GetParam("n", &n, "RO", 0, nullptr), 0, "GetParam needs all access");
              c.eq(GetGlobalParamInt("g", &n, "RO"), 0, "GetGlobalParamInt needs all access");
              c.eq(SetParamIntEx("n", 5, "RO", 0), 0, "writes fail");
              return c.failures;
            }),
            "");
}
}  // namespace
