/*
 * Exercises the registry calls against a text hive file kept under the current root. A test
 * usually creates its keys with make, acts on them through Key handles or a Transaction, and then
 * checks the result through a second handle, an export or the raw file. A handle reads from a
 * snapshot: its own writes show at once, while changes made elsewhere show after refresh, so many
 * checks depend on which handle was opened before which write. A result of 0 means success. The
 * last two tests fork, and the children leave through _exit so that the parent alone reports
 * results and cleans up.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "os/env.h"
#include "os/fs.h"
#include "os/reg.h"
#include "os/root.h"
#include "os/sys.h"
#include "testing/fixture.h"
#include "testing/hive.h"

using namespace os::reg;
namespace err = os::err;
using os::Result;

namespace {
// Shared set-up for the registry tests. It adds the hive's environment switches to the root that
// the base class prepares, and helpers for the two things the tests need again and again: a key to
// work on and the path of the file behind it.
class Reg : public hvtest::RootTest {
 protected:
  void SetUp() override {
    // The base class goes first, so the setting below is made on top of whatever it prepares.
    RootTest::SetUp();
    os::env::set("HALVERN_HIVE_FSYNC", "0");
  }
  void TearDown() override {
    // Both switches are cleared here and not just in the tests, because a failed ASSERT leaves a
    // test early and a switch left on would change how the next test's writes behave.
    os::env::unset("HALVERN_HIVE_READONLY");
    os::env::unset("HALVERN_HIVE_TEST_PAUSE");
    RootTest::TearDown();
  }
  // Built from the root path on each call, since a stored copy would go stale when the root
  // changes between tests.
  static std::string hiveFile() { return os::root::path() + "/registry/HKEY_LOCAL_MACHINE.reg"; }
  static Key make(std::string_view path) {
    Key k;
    // EXPECT and not ASSERT: the fatal form contains a plain return, which does not compile in a
    // function that returns a Key. After a failure the caller gets the handle as create left it,
    // with the path in the message.
    EXPECT_EQ(Key::create(Root::LocalMachine, path, AllAccess, k), 0u) << path;
    return k;
  }
};

// An unreadable file becomes a visible marker, so a failed comparison prints "<missing>" instead
// of ending on an empty optional.
std::string fileText(const std::string& p) {
  return os::fs::readFile(p).value_or("<missing>");
}
}  // namespace

// Checks how paths are split and names compared. Lookup ignores case and one leading or trailing
// backslash, an empty component in the middle is refused with 87, an absent key gives 2, and the
// empty path opens the root itself.
TEST_F(Reg, PathsAndNames) {
  Key k = make("Software\\Tarnwell\\Halvern");
  ASSERT_EQ(k.setText("Quillo Data Directory", "/srv/q"), 0u);
  struct Case {
    std::string path;
    Result want;
  } cases[] = {
      {"software\\TARNWELL\\halvern", 0},
      {"\\Software\\Tarnwell\\Halvern\\", 0},
      {"Software\\\\Tarnwell", 87},
      {"Software\\Tarnwell\\Nope", 2},
      {"", 0},
      {"Software\\..", 2},
      {std::string(256, 'k'), 87},
  };
  for (const auto& c : cases) {
    Key o;
    EXPECT_EQ(Key::open(Root::LocalMachine, c.path, Read, o), c.want) << c.path.substr(0, 40);
  }
  Key o;
  ASSERT_EQ(Key::open(Root::LocalMachine, "SOFTWARE\\tarnwell", Read, o), 0u);
  EXPECT_EQ(o.subKeys(), std::vector<std::string>{"Halvern"});  // the case it was created with
  Value v;
  ASSERT_EQ(k.get("QUILLO data directory", v), 0u);
  EXPECT_EQ(v.text(), "/srv/q");
  // The lookup above used another case, yet the listing still shows the spelling given at
  // creation.
  EXPECT_EQ(k.values()[0].first, "Quillo Data Directory");

  // "." and ".." are ordinary names: they cannot climb out of the key they are appended to.
  Key dots = make("Software\\Tarnwell\\Halvern\\..\\.");
  EXPECT_EQ(dots.path(), "Software\\Tarnwell\\Halvern\\..\\.");
  Key parent;
  ASSERT_EQ(Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern\\..", Read, parent), 0u);
  EXPECT_EQ(parent.subKeys(), std::vector<std::string>{"."});
}

// Pins the size contract of query: the size goes in as the buffer's capacity and comes out as the
// bytes the value needs, including the closing NUL of a text. With 256 bytes, 255 characters just
// fit and 256 characters need 257.
TEST_F(Reg, QueryBufferSizes) {
  Key k = make("Software\\Tarnwell\\Halvern");
  ASSERT_EQ(k.setText("t255", std::string(255, 'a')), 0u);
  ASSERT_EQ(k.setText("t256", std::string(256, 'b')), 0u);
  ASSERT_EQ(k.setText("short", "abc"), 0u);
  ASSERT_EQ(k.setText("four", "abcd"), 0u);
  ASSERT_EQ(k.setNumber("n", 0x01020304), 0u);

  char buf[256];
  std::uint32_t size = sizeof buf, type = 0;
  EXPECT_EQ(k.query("t255", &type, buf, &size), 0u);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(type, Text);
  EXPECT_EQ(std::string(buf), std::string(255, 'a'));

  // The buffer is filled with a known letter so that the check on its first byte can tell an
  // untouched buffer from a partly written one.
  std::memset(buf, 'z', sizeof buf);
  size = sizeof buf;
  EXPECT_EQ(k.query("t256", &type, buf, &size), err::kMoreData);
  EXPECT_EQ(size, 257u);
  EXPECT_EQ(buf[0], 'z');  // not written

  std::uint32_t num = 0;
  size = 4;
  EXPECT_EQ(k.query("n", &type, &num, &size), 0u);
  EXPECT_EQ(num, 0x01020304u);
  EXPECT_EQ(type, Number);
  // The size is an in-out argument that the previous call has overwritten, so it has to be set
  // again before each query.
  size = 4;
  EXPECT_EQ(k.query("short", &type, &num, &size), 0u);  // "abc" + NUL fits 4 bytes; the type is never checked
  size = 4;
  EXPECT_EQ(k.query("four", &type, &num, &size), err::kMoreData);
  EXPECT_EQ(size, 5u);

  // Asking with no buffer and size 0 is a size request: it succeeds and reports 256, where a real
  // buffer that is too small gives kMoreData.
  size = 0;
  EXPECT_EQ(k.query("t255", nullptr, nullptr, &size), 0u);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(k.query("missing", &type, buf, &size), err::kNotFound);
  EXPECT_EQ(err::last(), err::kNotFound);
}

// Covers walking subkeys and values by index: the sort order of subkeys, the creation order of
// values, the meaning of the size arguments, and deleting during a walk.
TEST_F(Reg, EnumerationOrderAndLimits) {
  Key k = make("Software\\Tarnwell\\Halvern");
  for (const char* s : {"beta", "Alpha", "gamma", "Delta"})
    make(std::string("Software\\Tarnwell\\Halvern\\") + s);
  EXPECT_EQ(k.subKeys().size(), 0u);  // the handle's snapshot is older than the subkeys
  k.refresh();
  // Sorted without regard to case. Plain byte order would put "Delta" before "beta", because
  // capitals come first in ASCII.
  EXPECT_EQ(k.subKeys(), (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));

  char name[8];
  std::uint32_t size = sizeof name;
  EXPECT_EQ(k.enumKey(0, name, &size), 0u);
  EXPECT_STREQ(name, "Alpha");
  // On success the size is the length without the NUL, 5 for "Alpha". When the buffer is too small
  // it is the room needed with the NUL, 6, so the two results must not be read the same way.
  EXPECT_EQ(size, 5u);
  size = 5;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(k.enumKey(0, name, &size), err::kMoreData);
  EXPECT_EQ(size, 6u);
  size = sizeof name;
  // Four subkeys have the indexes 0 to 3, so 4 is the first one past the end, and that result is
  // what ends a walk.
  EXPECT_EQ(k.enumKey(4, name, &size), err::kNoMoreItems);

  // Values keep creation order; a rewrite keeps its place; a delete moves the later ones up.
  for (const char* v : {"keep1", "hv_a", "hv_b", "keep2"}) ASSERT_EQ(k.setText(v, "x"), 0u);
  ASSERT_EQ(k.setText("keep1", "rewritten"), 0u);
  ASSERT_EQ(k.setText("last", "y"), 0u);
  // The walk that deletes matching values at index i and goes on at index i sees every value.
  std::vector<std::string> seen;
  // Trace: keep1 at 0 moves i to 1; hv_a at 1 is deleted and hv_b slides into 1; that is deleted
  // too and keep2 slides in; keep2 moves i to 2, last moves it to 3, and 3 is past the end.
  // Advancing after a delete would skip hv_b.
  for (std::uint32_t i = 0;;) {
    char vn[64];
    // Both sizes are declared inside the loop because each call replaces them with the lengths it
    // found, and the next call needs the full capacities again.
    std::uint32_t vs = sizeof vn, type = 0;
    char data[64];
    std::uint32_t ds = sizeof data;
    Result r = k.enumValue(i, vn, &vs, &type, data, &ds);
    if (r == err::kNoMoreItems) break;
    ASSERT_EQ(r, 0u);
    seen.push_back(vn);
    if (std::string(vn).rfind("hv_", 0) == 0)
      ASSERT_EQ(k.deleteValue(vn), 0u);
    else
      ++i;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"keep1", "hv_a", "hv_b", "keep2", "last"}));
  auto vals = k.values();
  // Five values less the two with the hv_ prefix.
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[0].first, "keep1");
  EXPECT_EQ(vals[0].second.text(), "rewritten");

  char vn[4];
  std::uint32_t vs = sizeof vn, ds = 2;
  char data[2];
  EXPECT_EQ(k.enumValue(0, vn, &vs, nullptr, data, &ds), err::kMoreData);  // name "keep1" does not fit 4
  EXPECT_EQ(vs, 6u);
  // Both sizes are reported by the one failing call, so a caller can grow both buffers at once:
  // "keep1" needs 5 + 1 and "rewritten" needs 9 + 1.
  EXPECT_EQ(ds, 10u);
}

// Covers what each kind of delete accepts. deleteSub and deleteKey refuse an empty name and
// deleteSub refuses a key that still has subkeys, while deleteTree takes a whole branch and gives
// the empty name a meaning of its own.
TEST_F(Reg, DeleteRules) {
  Key k;
  bool created = false;
  ASSERT_EQ(Key::create(Root::LocalMachine, "Software\\Tarnwell\\Halvern\\A\\B", AllAccess, k, &created), 0u);
  EXPECT_TRUE(created);
  // The same path in another case finds the existing key, so the call succeeds but reports that
  // nothing was created.
  ASSERT_EQ(Key::create(Root::LocalMachine, "software\\tarnwell\\halvern\\a\\b", AllAccess, k, &created), 0u);
  EXPECT_FALSE(created);
  Key a;
  ASSERT_EQ(Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern", AllAccess, a), 0u);
  EXPECT_EQ(a.deleteSub(""), err::kBadKey);
  EXPECT_EQ(a.deleteSub("A"), err::kAccessDenied);  // has a subkey
  EXPECT_EQ(a.deleteSub("Nope"), err::kNotFound);
  EXPECT_EQ(deleteKey(Root::LocalMachine, ""), err::kBadKey);
  // The child has to go before its parent; once A\B is gone, the delete of "a" that was refused
  // above as "A" succeeds.
  EXPECT_EQ(a.deleteSub("A\\B"), 0u);
  EXPECT_EQ(a.deleteSub("a"), 0u);
  // This branch is made through another handle after a was opened. The deleteTree below finds it
  // all the same, so deletes work on the current hive and not on the handle's snapshot.
  make("Software\\Tarnwell\\Halvern\\T\\U\\V");
  ASSERT_EQ(a.deleteTree("T"), 0u);
  Key gone;
  EXPECT_EQ(Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern\\T", Read, gone), err::kNotFound);
  EXPECT_EQ(a.deleteValue("none"), err::kNotFound);

  // An empty subkey name clears the key itself but keeps it.
  make("Software\\Tarnwell\\Halvern\\W\\X");
  // Gives the key a value besides its subkeys, so that the clearing below has both kinds of
  // content to remove.
  ASSERT_EQ(a.setNumber("v", 1), 0u);
  ASSERT_EQ(a.deleteTree(""), 0u);
  EXPECT_TRUE(a.subKeys().empty());
  EXPECT_TRUE(a.values().empty());
  Key still;
  EXPECT_EQ(Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern", Read, still), 0u);
}

// Checks the fixture's own hive helpers against each other, since a helper that wrote or read
// wrongly would mislead the tests built on it. The reads use another case than the writes in one
// place, and a value of the wrong type reads as absent.
TEST_F(Reg, TestHelpers) {
  ASSERT_TRUE(hvtest::writeHiveText("Software\\Ormala\\Kessra", "Version", "9"));
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern", "Default Partition", 1));
  ASSERT_TRUE(
      hvtest::importHive("[Software\\Tarnwell\\Halvern\\Partition 2]\n\"Quillo Data Directory\"=\"/p2\"\n"));
  EXPECT_EQ(hvtest::readHiveText("software\\ormala\\kessra", "version"), "9");
  EXPECT_EQ(hvtest::readHiveNumber("Software\\Tarnwell\\Halvern", "Default Partition"), 1u);
  EXPECT_EQ(hvtest::readHiveText("Software\\Tarnwell\\Halvern\\Partition 2", "Quillo Data Directory"), "/p2");
  EXPECT_EQ(hvtest::readHiveNumber("Software\\Ormala\\Kessra", "Version"),
            std::nullopt);  // a text, not a number
}

// Follows two handles on one key through a write, a refresh and the deletion of the key.
TEST_F(Reg, SnapshotsAndDeletedKeys) {
  Key w = make("Software\\Tarnwell\\Halvern");
  ASSERT_EQ(w.setNumber("n", 1), 0u);
  Key r;
  // Opened between the two writes, so its snapshot holds 1. It asks for AllAccess so that the
  // refused write further down is due to the deleted key and not to missing rights.
  ASSERT_EQ(Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern", AllAccess, r), 0u);
  ASSERT_EQ(w.setNumber("n", 2), 0u);
  Value v;
  ASSERT_EQ(w.get("n", v), 0u);
  EXPECT_EQ(v.number(), 2u);  // the writer's handle sees its own write
  ASSERT_EQ(r.get("n", v), 0u);
  EXPECT_EQ(v.number(), 1u);  // the other handle keeps its snapshot
  r.refresh();
  ASSERT_EQ(r.get("n", v), 0u);
  EXPECT_EQ(v.number(), 2u);

  ASSERT_EQ(deleteKey(Root::LocalMachine, "Software\\Tarnwell\\Halvern"), 0u);
  ASSERT_EQ(r.get("n", v), 0u);  // still reads its snapshot
  EXPECT_EQ(r.setNumber("n", 3), err::kKeyDeleted);
  // A Key that was never opened has its own error, distinct from the one for a handle whose key
  // has since been deleted.
  Key closed;
  EXPECT_EQ(closed.setNumber("n", 1), err::kInvalidHandle);
}

// Separates two reasons for a refused write: the whole process being read-only, and a handle
// opened for reading.
TEST_F(Reg, ReadOnlyProcess) {
  // Has to come before the switch is set, because creating a key is refused afterwards.
  make("Software\\Tarnwell\\Halvern");
  os::env::set("HALVERN_HIVE_READONLY", "1");
  Key k;
  EXPECT_EQ(Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern", Read, k), 0u);
  EXPECT_EQ(k.setText("x", "y"), err::kAccessDenied);
  Key all;
  EXPECT_EQ(Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern", AllAccess, all), err::kAccessDenied);
  EXPECT_EQ(Key::create(Root::LocalMachine, "Software\\New", AllAccess, all), err::kAccessDenied);
  // With the switch gone, the handle's own Read access is the one remaining reason for the refusal
  // below.
  os::env::unset("HALVERN_HIVE_READONLY");
  // A handle opened for reading only may not write either.
  EXPECT_EQ(k.setText("x", "y"), err::kAccessDenied);
}

// Stores one value of each awkward kind, checks the exact line written for each, and then proves
// that export and import bring back the same names, types, bytes and order.
TEST_F(Reg, FileFormatAndRoundTrip) {
  Key k = make("SYSTEM\\Platform\\SerialPorts");
  ASSERT_EQ(k.setText("COM1", "/dev/ttyUSB0"), 0u);
  // The empty name is the key's default value, written as @ in the file. Its text holds a quote, a
  // backslash, a newline, a tab and a control byte, so each escape is used once or more.
  ASSERT_EQ(k.setText("", "default \"quoted\"\\\n\t\x01"), 0u);
  ASSERT_EQ(k.setText("Path", "%SystemRoot%;/opt", ExpandText), 0u);
  ASSERT_EQ(k.setList("Counters", {"2", "Processor"}), 0u);
  const std::uint8_t raw[] = {0x00, 0xff, 0x10};
  ASSERT_EQ(k.set("Raw", Binary, raw, 3), 0u);
  ASSERT_EQ(k.set("Odd type", 99, raw, 2), 0u);
  // A quoted string could not show where these bytes end, so a text with a NUL inside is written
  // as hex with its type number. The same goes for a number that is not four bytes long.
  const char inner[] = {'a', 0, 'b', 0};
  ASSERT_EQ(k.set("Inner NUL", Text, inner, 4), 0u);
  ASSERT_EQ(k.set("Short number", Number, raw, 2), 0u);
  // The ] would end the section header early and the % starts an escape, so both are written as
  // percent codes, %5d and %25.
  make("SYSTEM\\Platform\\Empty]%Key");

  std::string text = fileText(hiveFile());
  EXPECT_EQ(text.rfind("HALVERN-HIVE 1\n", 0), 0u);
  for (const char* line :
       {"[SYSTEM\\Platform\\SerialPorts]\n", "\"COM1\"=\"/dev/ttyUSB0\"\n",
        "@=\"default \\\"quoted\\\"\\\\\\n\\t\\x01\"\n", "\"Path\"=expand:\"%SystemRoot%;/opt\"\n",
        "\"Counters\"=multi:\"2\",\"Processor\"\n", "\"Raw\"=hex:00,ff,10\n", "\"Odd type\"=hex(99):00,ff\n",
        "\"Inner NUL\"=hex(1):61,00,62,00\n", "\"Short number\"=hex(4):00,ff\n",
        "[SYSTEM\\Platform\\Empty%5d%25Key]\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

  // Export, wipe, import: every stored byte comes back.
  std::string exported;
  ASSERT_EQ(exportText(Root::LocalMachine, "SYSTEM\\Platform", exported), 0u);
  // Taken before the wipe, as the reference for the comparison after the import.
  auto before = k.values();
  Transaction t(Root::LocalMachine);
  t.deleteTree("SYSTEM");
  ASSERT_EQ(t.commit(), 0u);
  ASSERT_EQ(importText(Root::LocalMachine, exported), 0u);
  Key back;
  ASSERT_EQ(Key::open(Root::LocalMachine, "system\\platform\\serialports", Read, back), 0u);
  auto after = back.values();
  ASSERT_EQ(after.size(), before.size());
  // Compared index by index, so a changed order fails as well as a changed value.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first);
    EXPECT_EQ(after[i].second.type, before[i].second.type) << after[i].first;
    EXPECT_EQ(after[i].second.data, before[i].second.data) << after[i].first;
  }
  Key empty;
  EXPECT_EQ(Key::open(Root::LocalMachine, "SYSTEM\\Platform\\Empty]%Key", Read, empty), 0u);
  EXPECT_EQ(importText(Root::LocalMachine, "[Software\nbroken"), err::kInvalidParameter);
}

// A hive that cannot be parsed must be refused by readers and writers alike. A writer that took it
// for empty would replace the whole file and lose what could still be repaired by hand.
TEST_F(Reg, CorruptFileIsNeverOverwritten) {
  // No key is created in this test before the file is written, so the directory has to be made by
  // hand.
  os::fs::createDirectories(os::root::path() + "/registry");
  // The header and the section are valid and just the number is not, so a single bad line is
  // enough to refuse the whole file.
  const std::string broken = "HALVERN-HIVE 1\n[Software]\n\"a\"=dword:xyz\n";
  ASSERT_EQ(os::fs::writeFileAtomic(hiveFile(), broken), 0u);
  Key k;
  EXPECT_EQ(Key::open(Root::LocalMachine, "Software", Read, k), err::kHiveCorrupt);
  EXPECT_EQ(Key::create(Root::LocalMachine, "Software\\X", AllAccess, k), err::kHiveCorrupt);
  EXPECT_EQ(deleteKey(Root::LocalMachine, "Software"), err::kHiveCorrupt);
  EXPECT_EQ(fileText(hiveFile()), broken);
  ASSERT_EQ(os::fs::writeFileAtomic(hiveFile(), "not a hive\n"), 0u);
  EXPECT_EQ(Key::open(Root::LocalMachine, "", Read, k), err::kHiveCorrupt);
}

// A step that fails at commit undoes the steps before it: the new key must not appear and the
// deleted value must still be there.
TEST_F(Reg, TransactionIsAllOrNothing) {
  Key k = make("Software\\Tarnwell\\Halvern");
  ASSERT_EQ(k.setNumber("keep", 7), 0u);
  std::uint32_t one = 1;
  Transaction t(Root::LocalMachine);
  t.set("Software\\Tarnwell\\Halvern\\New", "n", Number, &one, 4);
  t.deleteValue("Software\\Tarnwell\\Halvern", "keep");
  // Placed last on purpose, so that two steps that would succeed on their own come before the one
  // that fails.
  t.deleteTree("Software\\Missing");
  EXPECT_EQ(t.commit(), err::kNotFound);
  k.refresh();
  Value v;
  EXPECT_EQ(k.get("keep", v), 0u);
  EXPECT_TRUE(k.subKeys().empty());
  Transaction bad(Root::LocalMachine);
  EXPECT_EQ(bad.set("a\\\\b", "n", Number, &one, 4), err::kInvalidParameter);
  // The malformed path is reported when the step is added and again at commit, so a caller that
  // ignores the first result still learns of it.
  EXPECT_EQ(bad.commit(), err::kInvalidParameter);
}

// The steps of one transaction change the copy they made, never the snapshot an open handle reads.
TEST_F(Reg, TransactionStepsLeaveOpenHandlesTheirSnapshot) {
  // Two steps change this one key and a third adds a child to it, so a step that edited the shared
  // data in place would show up in the checks before refresh.
  Key k = make("Software\\Tarnwell\\Halvern\\Shared");
  ASSERT_EQ(k.setNumber("a", 1), 0u);
  ASSERT_EQ(k.setNumber("b", 1), 0u);
  std::uint32_t zero = 0;
  Transaction t(Root::LocalMachine);
  t.set("Software\\Tarnwell\\Halvern\\Shared", "a", Number, &zero, 4);
  t.set("Software\\Tarnwell\\Halvern\\Shared", "b", Number, &zero, 4);
  t.set("Software\\Tarnwell\\Halvern\\Shared\\Sub", "c", Number, &zero, 4);
  ASSERT_EQ(t.commit(), 0u);
  Value v;
  ASSERT_EQ(k.get("a", v), 0u);
  EXPECT_EQ(v.number(), 1u);
  ASSERT_EQ(k.get("b", v), 0u);
  EXPECT_EQ(v.number(), 1u);
  EXPECT_TRUE(k.subKeys().empty());
  k.refresh();
  ASSERT_EQ(k.get("a", v), 0u);
  EXPECT_EQ(v.number(), 0u);
  ASSERT_EQ(k.get("b", v), 0u);
  EXPECT_EQ(v.number(), 0u);
  EXPECT_EQ(k.subKeys().size(), 1u);
}

// The computer name key can be opened though the hive file lacks it, and its value is then made up
// from the running system. Once the key is written, the stored value takes precedence.
TEST_F(Reg, LiveComputerNameAndOverride) {
  Key k;
  ASSERT_EQ(Key::open(Root::LocalMachine, kComputerNameKey, Read, k), 0u);  // the file lacks it
  Value v;
  ASSERT_EQ(k.get("ComputerName", v), 0u);
  std::string live = v.text();
  EXPECT_FALSE(live.empty());
  // The made-up name has the form of a NetBIOS name: at most 15 characters, no domain part and no
  // lower-case ASCII letters.
  EXPECT_LE(live.size(), 15u);
  EXPECT_EQ(live.find('.'), std::string::npos);
  for (char c : live) EXPECT_FALSE(c >= 'a' && c <= 'z');
  EXPECT_EQ(os::sys::computerName(), live);
  Key parent;
  ASSERT_EQ(Key::create(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\ComputerName", Read, parent),
            0u);
  EXPECT_TRUE(parent.subKeys().empty());  // live keys are not listed by their parents

  Key w;
  ASSERT_EQ(Key::create(Root::LocalMachine, kComputerNameKey, AllAccess, w), 0u);
  ASSERT_EQ(w.setText("ComputerName", "TESTBOX"), 0u);
  EXPECT_EQ(os::sys::computerName(), "TESTBOX");
  char buf[4];
  std::uint32_t size = sizeof buf;
  EXPECT_EQ(os::sys::computerName(buf, &size), err::kMoreData);
  // "TESTBOX" is 7 characters and needs 8 bytes with its NUL, twice what the buffer holds.
  EXPECT_EQ(size, 8u);
}

TEST_F(Reg, WaitForChange) {
  make("Software");
  // Taken before the writer starts, so a change that lands before the second wait begins still
  // counts as newer than the token.
  ChangeToken t = changeToken(Root::LocalMachine);
  // With no writer the wait must run out its 20 milliseconds and report no change.
  EXPECT_FALSE(waitForChange(Root::LocalMachine, t, 20));
  std::thread writer([] {
    Key k;
    ASSERT_EQ(Key::open(Root::LocalMachine, "Software", AllAccess, k), 0u);
    ASSERT_EQ(k.setNumber("n", 1), 0u);
  });
  EXPECT_TRUE(waitForChange(Root::LocalMachine, t, 5000));
  writer.join();
}

// Several processes writing distinct values: the lock and the re-read keep every one of them.
TEST_F(Reg, ConcurrentWritersFromSeveralProcesses) {
  make("Software\\Tarnwell\\Halvern");
  constexpr int kChildren = 3, kValues = 100;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child opens its own handle and reports through its exit status: 0 when all its writes
    // worked, 1 after the first failure. It must not return into the test, or it would run the
    // parent's checks and clean-up as well.
    if (pid == 0) {
      Key k;
      int bad = Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern", AllAccess, k) != 0;
      for (int i = 0; i < kValues && !bad; ++i)
        bad = k.setNumber("p" + std::to_string(c) + "_" + std::to_string(i), static_cast<std::uint32_t>(i)) !=
              0;
      ::_exit(bad);
    }
    kids.push_back(pid);
  }
  for (pid_t p : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  Key k;
  ASSERT_EQ(Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern", Read, k), 0u);
  // Three children with 100 distinct names each must leave 300 values. A writer that saved from an
  // old copy would drop values of the others and lower the count.
  EXPECT_EQ(k.values().size(), static_cast<std::size_t>(kChildren * kValues));
  for (int c = 0; c < kChildren; ++c) {
    Value v;
    EXPECT_EQ(k.get("p" + std::to_string(c) + "_" + std::to_string(kValues - 1), v), 0u);
    EXPECT_EQ(v.number(), static_cast<std::uint32_t>(kValues - 1));
  }
}

// A writer killed after writing its new file but before the rename leaves the previous hive intact.
TEST_F(Reg, WriterKilledBeforeRename) {
  Key k = make("Software\\Tarnwell\\Halvern");
  ASSERT_EQ(k.setText("state", "old"), 0u);
  const std::string before = fileText(hiveFile());
  const std::string tmp = hiveFile() + ".tmp.";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child alone, so the parent's own write at the end of the test does not pause.
    os::env::set("HALVERN_HIVE_TEST_PAUSE", "before-rename");
    Key c;
    if (Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern", AllAccess, c) == 0)
      c.setText("state", "new");
    ::_exit(3);
  }
  // The temporary file carries the writer's process id, which lets the parent watch for this
  // child's file.
  const std::string childTmp = tmp + std::to_string(pid);
  bool appeared = false;
  // Waits up to about four seconds for the new text to be in the file, not just for the file to
  // exist. The kill then lands after the content is written and before the rename.
  for (int i = 0; i < 2000 && !appeared; ++i) {
    auto content = os::fs::readFile(childTmp);
    appeared = content && content->find("\"new\"") != std::string::npos;
    if (!appeared) ::usleep(2000);
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Checked after the child has been killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_TRUE(appeared);
  // Death by signal shows that the child was still held at the pause; had it run on, it would have
  // exited with 3.
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(fileText(hiveFile()), before);
  Key r;
  Value v;
  ASSERT_EQ(Key::open(Root::LocalMachine, "Software\\Tarnwell\\Halvern", Read, r), 0u);
  ASSERT_EQ(r.get("state", v), 0u);
  EXPECT_EQ(v.text(), "old");
  ASSERT_EQ(k.setText("other", "x"), 0u);  // the next writer removes the dead writer's file
  EXPECT_FALSE(os::fs::exists(childTmp));
}
