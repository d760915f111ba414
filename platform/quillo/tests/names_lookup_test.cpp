// Address books, NAMELookup and its walk, name resolution, passwords and the shared test address book.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "os/text.h"
#include "store_fixture.h"
#include "testing/addressbook.h"

namespace ab = hvtest::addressbook;
namespace qa = quillo::admin;

namespace {

// Looks people, servers and groups up in a test address book and checks the matches, the resolved
// full names, the password digests and the server's own identity. The fixture builds the book
// before each test, and setNames changes which books are searched. Most lookups go through one
// helper, which packs its lists into null-separated runs, calls NAMELookup and walks the returned
// buffer name by name, match by match and value by value. Results are indexed in that order, so
// r[0][1].at(0) holds the first item's values in the second match of the first name.
std::string run(std::initializer_list<const char*> texts) {
  std::string r;
  for (const char* t : texts) {
    r += t;
    r.push_back('\0');
  }
  return r;
}

// One match: the values of each requested item (absent item: no entry).
using Match = std::map<uint16_t, std::vector<std::string>>;

class NamesTest : public qtest::StoreTest {
 protected:
  // The base set-up comes first, and the book is then written as names.qsf under data_, where the
  // tests add their own documents.
  void SetUp() override {
    qtest::StoreTest::SetUp();
    ASSERT_EQ(ab::Build(data_ + "/names.qsf"), 0);
  }

  // The list is separated by commas and gives the books without their extension, as in "names,
  // extra, missing".
  void setNames(const std::string& list) { OSSetEnvironmentVariable("NAMES", list.c_str()); }

  // Looks names up; per name, its matches with the item values read through NAMEGetTextItem.
  QSTATUS lookup(std::initializer_list<const char*> spaces, std::initializer_list<const char*> names,
                 std::initializer_list<const char*> items, std::vector<std::vector<Match>>& out,
                 uint16_t flags = 0) {
    // Cleared before the call, so after a failure the caller sees no matches from an earlier
    // lookup.
    out.clear();
    // The runs carry embedded nulls and no count of their own, so the number of strings is passed
    // beside each one.
    std::string s = run(spaces), n = run(names), i = run(items);
    QMEMHANDLE h = 0;
    QSTATUS st = NAMELookup(nullptr, flags, static_cast<uint16_t>(spaces.size()), s.data(),
                            static_cast<uint16_t>(names.size()), n.data(),
                            static_cast<uint16_t>(items.size()), i.data(), &h);
    if (st) return st;
    const void* buf = qcMemLock(h);
    uint16_t matches = 0;
    // A null previous entry starts the walk and a null result ends it; matches is set anew for
    // each name.
    for (const void* ne = qcLookupNextName(buf, nullptr, &matches); ne;
         ne = qcLookupNextName(buf, ne, &matches)) {
      std::vector<Match> ms;
      for (const void* m = qcLookupNextMatch(ne, nullptr); m; m = qcLookupNextMatch(ne, m)) {
        Match mt;
        for (uint16_t k = 0; k < items.size(); ++k) {
          char v[256];
          QSTATUS vs;
          // Status 785 ends the values of an item, while 784 marks an empty value and the walk
          // goes on. An item that gives 785 at once never touches mt[k], so count(k) is 0 for it.
          for (uint16_t x = 0; (vs = NAMEGetTextItem(m, k, x, v, sizeof v)) != 785; ++x) {
            EXPECT_TRUE(vs == 0 || vs == 784) << vs;
            mt[k].push_back(vs == 0 ? v : "<784>");
            // Bounds the walk should 785 never come.
            if (x > 100) break;
          }
        }
        ms.push_back(mt);
      }
      // The count announced for the name must agree with the matches walked.
      EXPECT_EQ(ms.size(), matches);
      out.push_back(ms);
    }
    // buf points into the locked memory, so the lock is kept until the walk is over, and the
    // handle is freed after it.
    qcMemUnlock(h);
    qcMemFree(h);
    return 0;
  }
};

TEST_F(NamesTest, PeopleFoundByEveryNameForm) {
  std::vector<std::vector<Match>> r;
  ASSERT_EQ(
      lookup({"$Users"}, {"CN=Ann Archer/O=Acme", "Ann Archer/Acme", "ann archer", "ann", "ann@acme.test"},
             {"FullName", "MailFile"}, r),
      0);
  // One call asks for five forms of the same person, and each gets its own entry in the result.
  ASSERT_EQ(r.size(), 5u);
  for (const auto& name : r) {
    ASSERT_EQ(name.size(), 1u);
    EXPECT_EQ(name[0].at(0), (std::vector<std::string>{ab::kAnn, "Ann Archer/Acme"}));
    EXPECT_EQ(name[0].at(1), std::vector<std::string>{"mail/ann.qsf"});
  }
}

TEST_F(NamesTest, ServersAndGroupsWithTheirItems) {
  std::vector<std::vector<Match>> r;
  ASSERT_EQ(lookup({"$Servers"}, {"Beta/Acme", "Nobody/Acme"}, {"Ports", "NetAddresses", "NoSuchItem"}, r),
            0);
  // The unknown server keeps its place in the result, as an entry without matches.
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[0].size(), 1u);
  EXPECT_EQ(r[0][0].at(0), std::vector<std::string>{"TCPIP"});
  EXPECT_EQ(r[0][0].at(1), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(r[0][0].count(2), 0u);  // the member loop of a missing item ends at once with 785
  EXPECT_TRUE(r[1].empty());        // no match is not an error

  ASSERT_EQ(lookup({"$VIMGroups"}, {"Staff"}, {"Members"}, r), 0);
  ASSERT_EQ(r[0].size(), 1u);
  EXPECT_EQ(r[0][0].at(0), (std::vector<std::string>{ab::kAdmins, ab::kBob}));
}

TEST_F(NamesTest, EmptyValueBeforeTheLastGives784) {
  // The empty member comes first, so Ann is reached only if the walk continues past 784.
  ASSERT_EQ(qa::AddGroup(data_ + "/names.qsf", "Gappy", {"", "CN=Ann Archer/O=Acme"}), 0);
  std::vector<std::vector<Match>> r;
  ASSERT_EQ(lookup({"$VIMGroups"}, {"Gappy"}, {"Members"}, r), 0);
  ASSERT_EQ(r[0].size(), 1u);
  EXPECT_EQ(r[0][0].at(0), (std::vector<std::string>{"<784>", ab::kAnn}));
}

TEST_F(NamesTest, MissingNameSpaceAndMissingAddressBook) {
  std::vector<std::vector<Match>> r;
  EXPECT_EQ(lookup({"$NoSuchView"}, {"Ann"}, {"FullName"}, r), 786);
  QMEMHANDLE other = 0;
  // The lengths count the null that ends each string: "$Users" is 6 characters and takes 7 bytes.
  std::string ns("$Users\0", 7), nm("Ann\0", 4), it("FullName\0", 9);
  EXPECT_EQ(NAMELookup("Zeta/Elsewhere", 0, 1, ns.data(), 1, nm.data(), 1, it.data(), &other), 2051);
  EXPECT_EQ(qcAddressBookList("Zeta/Elsewhere", 0, &other, nullptr, nullptr), 2051);
  EXPECT_EQ(NAMELookup("Alpha/Acme", 0, 1, ns.data(), 1, nm.data(), 1, it.data(), &other), 0);  // our own
  qcMemFree(other);
  // With no book of the list present the status is 787, unlike the 786 for a name space that the
  // book lacks.
  setNames("nowhere");
  EXPECT_EQ(lookup({"$Users"}, {"Ann"}, {"FullName"}, r), 787);
  QMEMHANDLE h = 0;
  EXPECT_EQ(qcAddressBookList(nullptr, 4, &h, nullptr, nullptr), 787);
  EXPECT_EQ(h, 0u);
}

TEST_F(NamesTest, SeveralAddressBooksInListOrder) {
  // The second book holds Ann as well, with another mail file, and Dora only in this one.
  ASSERT_EQ(qa::CreateDatabase(data_ + "/extra.qsf", "Extra", "names"), 0);
  ASSERT_EQ(
      qa::AddPerson(data_ + "/extra.qsf", "Ann Archer/Acme", "ann2", "", "Alpha/Acme", "mail/ann2.qsf", ""),
      0);
  ASSERT_EQ(
      qa::AddPerson(data_ + "/extra.qsf", "Dora Dee/Acme", "dora", "", "Alpha/Acme", "mail/dora.qsf", ""), 0);
  setNames("names, extra, missing");

  QMEMHANDLE h = 0;
  uint16_t count = 0;
  uint32_t len = 0;
  ASSERT_EQ(qcAddressBookList("", 0, &h, &count, &len), 0);
  // The book called missing does not exist and is left out without an error.
  EXPECT_EQ(count, 2u);
  auto p = static_cast<const char*>(qcMemLock(h));
  // The length covers both nulls: "names.qsf" and "extra.qsf" take 10 bytes each, 20 together.
  EXPECT_EQ(std::string(p, len), std::string("names.qsf\0extra.qsf\0", 20));
  qcMemUnlock(h);
  qcMemFree(h);
  // Option 4 gives the first book only, hence one entry of 10 bytes.
  ASSERT_EQ(qcAddressBookList(nullptr, 4, &h, &count, &len), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(len, 10u);
  qcMemFree(h);

  std::vector<std::vector<Match>> r;
  ASSERT_EQ(lookup({"$Users"}, {"Ann Archer/Acme", "Dora Dee"}, {"MailFile"}, r), 0);
  // Matches from different books are not merged; they follow the order of the NAMES list.
  ASSERT_EQ(r[0].size(), 2u);
  EXPECT_EQ(r[0][0].at(0)[0], "mail/ann.qsf");
  EXPECT_EQ(r[0][1].at(0)[0], "mail/ann2.qsf");
  ASSERT_EQ(r[1].size(), 1u);
  ASSERT_EQ(lookup({"$Users"}, {"Ann Archer/Acme"}, {"MailFile"}, r, 1), 0);
  EXPECT_EQ(r[0].size(), 1u);  // stops at the first book with a match

  char full[256];
  // Ann stands in two books, so her name is ambiguous and gives 4357; Dora stands in one and
  // resolves.
  EXPECT_EQ(qcNameResolveFull("Ann Archer", full, sizeof full), 4357);
  EXPECT_EQ(qcNameResolveFull("dora", full, sizeof full), 0);
  EXPECT_STREQ(full, "CN=Dora Dee/O=Acme");
}

TEST_F(NamesTest, ResolveFullNames) {
  struct Case {
    const char* name;
    QSTATUS status;
    const char* full;
  } cases[] = {
      {"Bob Baker/Sales/Acme", 0, ab::kBob},
      {"bob", 0, ab::kBob},
      {"Staff", 0, "Staff"},
      {"Alpha/Acme", 4365, ""},
      {"Nobody/Acme", 4356, ""},
      {"", 817, ""},
      {"Ann//Acme", 817, ""},
  };
  for (const auto& c : cases) {
    // The junk shows that a failing call empties the output instead of leaving it as it was.
    char full[256] = "junk";
    EXPECT_EQ(qcNameResolveFull(c.name, full, sizeof full), c.status) << c.name;
    EXPECT_STREQ(full, c.full) << c.name;
  }
}

TEST_F(NamesTest, PasswordsRightWrongEmptyAndMalformedDigests) {
  std::vector<std::vector<Match>> r;
  ASSERT_EQ(lookup({"$Users"}, {ab::kAnn, ab::kCid}, {"HTTPPassword"}, r), 0);
  ASSERT_EQ(r[0].size(), 1u);
  std::string stored = r[0][0].at(0)[0];
  // The 98 characters are an opening character, 96 hexadecimal digits for 48 bytes, and a closing
  // one at index 97.
  ASSERT_EQ(stored.size(), 98u);
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF", 1), 97u);
  EXPECT_EQ(r[1][0].count(0), 0u);  // no password, no digest

  EXPECT_EQ(qcPasswordMatches(ab::kAnnPassword, stored.c_str()), 1);
  EXPECT_EQ(qcPasswordMatches("ann-secreT", stored.c_str()), 0);
  EXPECT_EQ(qcPasswordMatches("", stored.c_str()), 0);
  // The case of the hexadecimal digits does not matter when a digest is compared.
  const std::string lower = os::text::asciiLower(stored);
  EXPECT_EQ(qcPasswordMatches(ab::kAnnPassword, lower.c_str()), 1);
  // A digest of another length never matches, even when it is a prefix or an extension of the right one.
  for (std::string bad : {stored.substr(0, 97) + "", "(" + stored.substr(1, 64) + ")",
                          stored.substr(0, 97) + "00)", std::string("()"), std::string("")})
    EXPECT_EQ(qcPasswordMatches(ab::kAnnPassword, bad.c_str()), 0) << bad;

  // The binary form has 49 bytes: a leading 1, then the 48 that depend on password and salt.
  uint8_t d1[49], d2[49];
  ASSERT_EQ(SECKFMCreatePassword("same", d1), 0);
  ASSERT_EQ(SECKFMCreatePassword("same", d2), 0);
  EXPECT_EQ(d1[0], 1);
  EXPECT_EQ(std::memcmp(d1, d2, 49), 0);
  // Digests depend on this setting, so the stored one stops matching once it changes. The checks
  // that need the match therefore come earlier.
  OSSetEnvironmentVariable("PasswordSalt", "another-salt");
  ASSERT_EQ(SECKFMCreatePassword("same", d2), 0);
  // Compared from the second byte on, past the leading byte.
  EXPECT_NE(std::memcmp(d1 + 1, d2 + 1, 48), 0);
  EXPECT_EQ(qcPasswordMatches(ab::kAnnPassword, stored.c_str()), 0);
}

TEST_F(NamesTest, SettingAPasswordReplacesTheDigest) {
  // The test book gives Cid no password, so the digest read back below can only come from this
  // call, which finds him by his short name.
  ASSERT_EQ(qa::SetPersonPassword(data_ + "/names.qsf", "cid", "new-one"), 0);
  EXPECT_EQ(qa::SetPersonPassword(data_ + "/names.qsf", "Nobody", "x"), 4356);
  std::vector<std::vector<Match>> r;
  ASSERT_EQ(lookup({"$Users"}, {"Cid Cole/Acme"}, {"HTTPPassword"}, r), 0);
  ASSERT_EQ(r[0].size(), 1u);
  EXPECT_EQ(qcPasswordMatches("new-one", r[0][0].at(0)[0].c_str()), 1);
}

TEST_F(NamesTest, IdentityIsTheCanonicalServerName) {
  char name[256];
  ASSERT_EQ(SECKFMGetUserName(name), 0);
  EXPECT_STREQ(name, "CN=Alpha/O=Acme");
  // Preset to 7 to show that the call writes the 0 itself.
  uint32_t extra = 7;
  ASSERT_EQ(SECKFMUserInfo(1, name, &extra), 0);
  EXPECT_STREQ(name, "CN=Alpha/O=Acme");
  EXPECT_EQ(extra, 0u);
  EXPECT_EQ(SECKFMUserInfo(2, name, nullptr), 266);
}

}  // namespace
