/*
 * Checks how a user name and a password digest are matched against the people in an address book
 * database, and how digests are turned into text and read from a document. Tests write Person
 * documents with addPerson and then mostly go through login, which calls
 * hvGetUserNameVectorWithSession and returns result, names and error together. The fixtures build
 * on each other: Directory has no address book, Logins adds the shared one, and MoreSecure adds
 * users for whom a second pass in the console database may follow. Several tests repeat their
 * cases under both settings of a process-wide error mode, which must be reset afterwards.
 */
#include "hvnrt/hvuser.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hvnrt/hvquillo.h"
#include "hvrt/hvparam.h"
#include "os/text.h"
#include "testing/addressbook.h"
#include "testing/nativeroot.h"

namespace {
namespace qa = quillo::admin;
namespace book = hvtest::addressbook;
using qa::ItemValue;
using Names = std::vector<std::string>;

// The object interface's throw-all mode for the life of the object; the functions behave alike in both.
struct ThrowAll {
  explicit ThrowAll(bool on) { OQSetThrowAllErrorsGlobal(on ? 1 : 0); }
  // Resets the mode even when a failed ASSERT leaves the scope early. It sets 0 instead of the
  // earlier value, so an inner object would end the mode of an outer one.
  ~ThrowAll() { OQSetThrowAllErrorsGlobal(0); }
};

TEST(DigestText, BytesBecomeUpperCaseHexPairs) {
  const struct {
    unsigned char value;
    const char* text;
  } cases[] = {{0, "00"}, {10, "0A"}, {16, "10"}, {171, "AB"}, {255, "FF"}};
  for (const auto& c : cases) {
    // Two digits and the terminator fill the array. The "xx" makes a call that writes nothing
    // fail, and 10 giving "0A" shows that the leading zero is kept.
    char out[3] = "xx";
    hvConvertIntToHex(c.value, out);
    EXPECT_STREQ(out, c.text) << int(c.value);
  }
  unsigned char bytes[HV_DIGEST_BYTES];
  for (unsigned i = 0; i < HV_DIGEST_BYTES; ++i) bytes[i] = static_cast<unsigned char>(i);
  // One character more than the function may use. After the fill with '#', the text compares equal
  // only if the function writes its own terminator, and the last '#' survives only if it stays
  // within HV_DIGEST_TEXT_SIZE.
  char text[HV_DIGEST_TEXT_SIZE + 1];
  std::memset(text, '#', sizeof text);
  hvGetHexStringFromByteArray(bytes, text);
  EXPECT_STREQ(text,
               "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
               "202122232425262728292A2B2C2D2E2F");
  EXPECT_EQ(text[HV_DIGEST_TEXT_SIZE], '#');
}

// 96 digits that no password of the tests gives.
std::string digits(unsigned char seed) {
  unsigned char bytes[HV_DIGEST_BYTES];
  // Seed 1 gives the bytes 7, 20, 33 and so on, thus "071421...". The seed shifts every byte by
  // the same amount, so the digests of two seeds used here differ in each byte.
  for (unsigned i = 0; i < HV_DIGEST_BYTES; ++i) bytes[i] = static_cast<unsigned char>(seed * 7 + i * 13);
  char text[HV_DIGEST_TEXT_SIZE];
  hvGetHexStringFromByteArray(bytes, text);
  return text;
}

std::string consoleDesign() {
  return hvtest::designFile("console");
}

// A machine root with a session and no address book yet.
class Directory : public nrttest::QuilloSessionTest {
 protected:
  // A Person document with the given names and HTTPPassword (none when stored is null).
  static void addPerson(const std::string& db, const Names& fullNames, const Names& shortNames,
                        const char* stored, const char* securePassword = nullptr) {
    qa::Items items{{"FullName", ItemValue::textList(fullNames)}};
    if (!shortNames.empty()) items.push_back({"ShortName", ItemValue::textList(shortNames)});
    // A null leaves the item out altogether, which is a different case from an item holding "()"
    // with nothing inside.
    if (stored) items.push_back({"HTTPPassword", ItemValue::text(stored)});
    if (securePassword) items.push_back({"$SecurePassword", ItemValue::text(securePassword)});
    // A failed ASSERT leaves just this helper, not the calling test, which then goes on without
    // the document.
    ASSERT_EQ(qa::WriteDocument(db, "Person", items), 0);
  }
  // HTTPPassword holds the digest between two enclosing characters, which the reader strips again.
  static std::string enclosed(const std::string& digest) { return "(" + digest + ")"; }

  // The returned object is not opened yet. Tests that read documents call Open themselves, while
  // login leaves that to the function under test.
  OQDatabase database(const std::string& path) {
    OQDatabase db;
    EXPECT_EQ(session_.GetDatabase(db, OQString(path)), 0u);
    return db;
  }

  struct Login {
    std::int32_t result;
    Names names;
    std::string error;
  };
  Login login(const std::string& bookPath, std::string user, const std::string& digest) {
    // The starting values show what the call did: -1 must be replaced by a result, and "untouched"
    // survives where no error text was written.
    Login l{-1, {}, "untouched"};
    l.result =
        hvGetUserNameVectorWithSession(database(bookPath), user, digest.c_str(), l.names, l.error, session_);
    // Whatever the outcome, no digest shows in what the caller may display.
    EXPECT_EQ(l.error.find(digest.substr(0, 16)), std::string::npos) << l.error;
    return l;
  }
};

TEST_F(Directory, StoredDigestTextOfADocument) {
  std::string path = data_ + "/people.qsf";
  ASSERT_EQ(qa::CreateDatabase(path, "People", ""), 0);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('0' + i % 10);
  // 102 characters: removing the first and last leaves 100 digits, of which 96 are kept. The
  // square brackets show that the enclosing characters may be of any kind.
  std::string longer = "[" + hundred + "]";
  // The result is 1 as soon as there are two characters to strip, even if nothing is left between
  // them. With 0 the caller's buffer keeps its old content, so the result must be checked before
  // the text is used.
  const struct {
    const char* stored;  // null: no HTTPPassword
    std::int32_t result;
    std::string text;
  } cases[] = {
      {nullptr, 0, "unchanged"},
      {"(", 0, "unchanged"},
      {"()", 1, ""},
      {"(0a1B)", 1, "0a1B"},
      {longer.c_str(), 1, hundred.substr(0, 96)},  // cut to the length of a digest
  };
  for (const auto& c : cases) {
    qa::Items items{{"FullName", ItemValue::textList({"CN=Doc Holder/O=Acme"})}};
    if (c.stored) items.push_back({"HTTPPassword", ItemValue::text(c.stored)});
    QNOTEID id = 0;
    ASSERT_EQ(qa::WriteDocument(path, "Person", items, &id), 0);
    OQDatabase db = database("people.qsf");
    // The database has to be open before the document is fetched, and the document before its
    // items are read.
    ASSERT_EQ(db.Open(), 0u);
    OQDocument doc;
    ASSERT_EQ(db.GetDocument(id, doc), 0u);
    ASSERT_EQ(doc.Open(), 0u);
    char out[HV_DIGEST_TEXT_SIZE + 1] = "unchanged";
    EXPECT_EQ(hvGetHexStringEncodingFromDoc(doc, out), c.result) << (c.stored ? c.stored : "none");
    EXPECT_EQ(std::string(out), c.text) << (c.stored ? c.stored : "none");
  }
}

// Only "$People" lists the users: "$VIMPeople" selects nobody, so every login walks "$People".
constexpr const char* kWalkDesign = R"json({
  "format": 1,
  "forms": [],
  "views": [
    { "name": "$VIMPeople", "selection": "SELECT Form = \"Nobody\"",
      "columns": [ { "title": "Name", "formula": "@Name([Abbreviate]; FullName) : ShortName",
                     "sort": "ascending", "explode": true } ] },
    { "name": "$People", "selection": "SELECT Form = \"Person\"",
      "columns": [ { "title": "Common name", "formula": "@Name([CN]; FullName)", "sort": "ascending" },
                   { "title": "Full name", "item": "FullName" } ] }
  ]
})json";

TEST_F(Directory, UsersFoundOnlyByWalkingPeople) {
  std::string path = data_ + "/walk.qsf";
  ASSERT_EQ(qa::CreateDatabase(path, "Walk", kWalkDesign), 0);
  std::string first = digits(1), last = digits(2);
  // Zoe is written first but sorts last, because the view orders by common name. The cases below
  // therefore reach both ends of the view, and creation order plays no part.
  addPerson(path, {"CN=Zoe Last/O=Acme", "Zoe Last/Acme"}, {"zoe"}, enclosed(last).c_str());
  addPerson(path, {"CN=Al First/O=Acme", "Al First/Acme"}, {"al"}, enclosed(first).c_str());
  // The name must match a full name, in either the canonical or the abbreviated form, and the
  // digest must belong to that same person: Zoe with Al's digest fails.
  const struct {
    const char* user;
    std::string digest;
    std::int32_t result;
  } cases[] = {
      {"CN=Al First/O=Acme", first, 1},  // the first entry of the view
      {"Zoe Last/Acme", last, 1},        // the last one
      {"Zoe Last/Acme", first, 0},
      {"zoe", last, 0},  // column 1 holds full names only
  };
  for (bool throwAll : {false, true}) {
    ThrowAll mode(throwAll);
    for (const auto& c : cases) {
      Login l = login("walk.qsf", c.user, c.digest);
      EXPECT_EQ(l.result, c.result) << c.user << " " << l.error << " " << throwAll;
      if (c.result) {
        // No short or full names come with a user found by the walk.
        EXPECT_EQ(l.names, Names{c.user});
        EXPECT_EQ(l.error, "untouched");
      } else {
        EXPECT_TRUE(l.names.empty());
      }
    }
  }
}

// The shared address book as names.qsf, with people of the tests' own beside its three.
class Logins : public Directory {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so that it can take the flag into account; the path is built
    // after it, from data_.
    sharedBook_ = true;
    Directory::SetUp();
    names_ = data_ + "/names.qsf";
  }
  // The caller's digest of a password, as the console computes it.
  static std::string digestOf(const char* password) {
    std::uint8_t d[SECKFM_DIGEST_SIZE] = {};
    EXPECT_EQ(hvSECKFMCreatePassword(password, d), 0);
    char text[HV_DIGEST_TEXT_SIZE];
    // The text starts at the second byte. The conversion reads HV_DIGEST_BYTES from there, so the
    // array must hold at least one byte more than that.
    hvGetHexStringFromByteArray(d + 1, text);
    return text;
  }
  std::string names_;
};

TEST_F(Logins, AddressBookPass) {
  std::string ann = digestOf(book::kAnnPassword);
  std::string dan = digits(3), eve = digits(4);
  // Stores the first 48 of 96 digits. Neither the full digest nor those same 48 digits may pass: a
  // match needs the full length on both sides.
  addPerson(names_, {"CN=Dan Dale/O=Acme"}, {"dan"}, enclosed(dan.substr(0, 48)).c_str());
  // Stores 98 digits whose first 96 are the digest given. The document reader cuts such a text to
  // 96, so comparing the cut text alone would let this login through.
  addPerson(names_, {"CN=Dee Long/O=Acme"}, {"dee"}, enclosed(dan + "00").c_str());
  addPerson(names_, {"CN=Don Void/O=Acme"}, {"don"}, "()");
  // Stored in lower case and given in upper case; one of the cases for Ann does the reverse.
  // Hexadecimal digits compare without regard to case on both sides.
  addPerson(names_, {"CN=Eve East/O=Acme", "Eve East/Acme"}, {"eve", "evie"},
            enclosed(os::text::asciiLower(eve)).c_str());
  // A wrong, short or missing password gives the same text, so the message does not tell which it
  // was. An unknown user gets a different one.
  const std::string badPassword = "Error: Invalid Password (check user doc in the Name and Address Book).";
  const struct {
    const char* user;
    std::string digest;
    std::int32_t result;
    // The order is the name as typed, then the short names, then the full names. Duplicates stay:
    // logging in as "eve" gives "eve", "eve", "evie" and the two full names.
    Names names;
    std::string error;
  } cases[] = {
      {"ann", ann, 1, {"ann", "ann", book::kAnn, "Ann Archer/Acme"}, "untouched"},
      {"Ann Archer/Acme", ann, 1, {"Ann Archer/Acme", "ann", book::kAnn, "Ann Archer/Acme"}, "untouched"},
      {"CN=Ann Archer/O=Acme",
       os::text::asciiLower(ann),
       1,
       {book::kAnn, "ann", book::kAnn, "Ann Archer/Acme"},
       "untouched"},
      {"ann", digestOf(book::kBobPassword), 0, {}, badPassword},
      {"ann", ann.substr(0, 95), 0, {}, badPassword},
      {"eve", eve, 1, {"eve", "eve", "evie", "CN=Eve East/O=Acme", "Eve East/Acme"}, "untouched"},
      {"dan", dan, 0, {}, badPassword},  // a stored prefix of the digest
      {"dan", dan.substr(0, 48), 0, {}, badPassword},
      {"dee", dan, 0, {}, badPassword},  // a stored digest longer than a digest
      {"don", dan, 0, {}, badPassword},  // only the enclosing characters
      {"cid", dan, 0, {}, badPassword},  // no password stored
      {"zed", ann, 0, {}, "Error: User Name not found in the Name and Address Book."},
  };
  for (bool throwAll : {false, true}) {
    ThrowAll mode(throwAll);
    for (const auto& c : cases) {
      Login l = login("names.qsf", c.user, c.digest);
      EXPECT_EQ(l.result, c.result) << c.user << " " << l.error << " " << throwAll;
      // For the failing cases the expected list is empty, so no name of a person who was found but
      // refused reaches the caller.
      EXPECT_EQ(l.names, c.names) << c.user << " " << throwAll;
      EXPECT_EQ(l.error, c.error) << c.user << " " << throwAll;
    }
  }
}

TEST_F(Logins, CallersNamesAreKeptAndItsDatabaseStaysOpen) {
  std::string eve = digits(4);
  addPerson(names_, {"CN=Eve East/O=Acme"}, {"eve"}, enclosed(eve).c_str());
  // Opened here, unlike in login, so the function also has to cope with a database that is already
  // open.
  OQDatabase db = database("names.qsf");
  ASSERT_EQ(db.Open(), 0u);
  Names names{"kept"};
  std::string error = "untouched", user = "eve";
  EXPECT_EQ(hvGetUserNameVectorWithSession(db, user, eve.c_str(), names, error, session_), 1);
  // The names found are appended behind what the vector already holds; it is not cleared first.
  EXPECT_EQ(names, (Names{"kept", "eve", "eve", "CN=Eve East/O=Acme"}));
  // The caller's own object stays open: the check worked on a copy.
  EXPECT_TRUE(db.IsOpen());
}

// Users whose password is in the more secure format are checked in the console database.
class MoreSecure : public Logins {
 protected:
  void SetUp() override {
    Logins::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this test the
    // set-up would carry on with a broken root.
    if (HasFatalFailure()) return;
    // The two digests differ on purpose: the address book holds stored_ while the user presents
    // given_, so the first pass fails and the second one decides.
    stored_ = digits(5);
    given_ = digits(6);
    addPerson(names_, {"CN=Sec Smith/O=Acme"}, {"sec"}, enclosed(stored_).c_str(), "1");
    // Differs from Sec in the value "0" of $SecurePassword, which must not lead to a second pass.
    addPerson(names_, {"CN=Plain Pat/O=Acme"}, {"pat"}, enclosed(stored_).c_str(), "0");
  }
  std::string createConsole(const std::string& relative) {
    std::string path = data_ + "/" + relative;
    // The directory must exist before the database is created in it; one that is already there is
    // no error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_EQ(qa::CreateDatabase(path, "HV Brevant Enterprise Console", consoleDesign()), 0);
    return path;
  }
  std::string stored_, given_;
};

TEST_F(MoreSecure, MissingConsoleDatabaseNamesTheDefaultPath) {
  // The path shown is the one used when no setting names another. The wording after the prefix
  // comes from the exception, so the test only asks that something follows.
  const std::string prefix = "Quillo exception caught in hvGetUserNameVector(halvern/console.qsf): ";
  for (bool throwAll : {false, true}) {
    ThrowAll mode(throwAll);
    Login l = login("names.qsf", "sec", given_);
    EXPECT_EQ(l.result, 0);
    ASSERT_TRUE(l.error.starts_with(prefix)) << l.error;
    EXPECT_GT(l.error.size(), prefix.size());
  }
  // Without the more secure format no second pass is made.
  Login p = login("names.qsf", "pat", given_);
  // The console database is missing here too, so an attempt to open it would have left the
  // exception text instead of this one.
  EXPECT_EQ(p.error, "Error: Invalid Password (check user doc in the Name and Address Book).");
}

TEST_F(MoreSecure, SecondPassInTheConsoleDatabase) {
  // "halvern/console.qsf" finds the file whatever the letter case of its directory.
  std::string console = createConsole("Halvern/console.qsf");
  // The console database now exists but has no entry for the user. That gives a message of its
  // own, distinct from a missing database and from a wrong password.
  Login absent = login("names.qsf", "sec", given_);
  EXPECT_EQ(absent.result, 0);
  EXPECT_EQ(
      absent.error,
      "Error: User is using \"More Secure Internet Password Format.\"  Please add user entry to Halvern "
      "Console database.");

  // The entry in the console database carries the digest the user presents, while the one in the
  // address book still holds the other.
  addPerson(console, {"CN=Sec Smith/O=Acme"}, {"sec"}, enclosed(given_).c_str());
  Login ok = login("names.qsf", "sec", given_);
  EXPECT_EQ(ok.result, 1);
  // The names appear once, so the failed first pass added none of its own.
  EXPECT_EQ(ok.names, (Names{"sec", "sec", "CN=Sec Smith/O=Acme"}));
  // The first pass's reason stays behind; callers read it only on failure.
  EXPECT_EQ(ok.error, "Error: Halvern Logic error!");

  // This digest matches neither database, and the message names the console database, where the
  // last check was made.
  Login wrong = login("names.qsf", "sec", digits(7));
  EXPECT_EQ(wrong.result, 0);
  EXPECT_TRUE(wrong.names.empty());
  EXPECT_EQ(wrong.error, "Error: Invalid Password (check user doc in the Halvern Console database).");
}

TEST_F(MoreSecure, ConsoleDatabaseFromTheSettings) {
  ASSERT_EQ(SetParamStringEx("Database Directory", "consoles", "Database Directory", HV_COMPONENT_BREVANT),
            1);
  ASSERT_EQ(SetParamStringEx("Console Database", "other.qsf", "Database Directory", HV_COMPONENT_BREVANT), 1);
  // The login comes before the file exists, so the error text reveals how the two settings are
  // joined: "consoles" and "other.qsf" give "consoles/other.qsf".
  Login missing = login("names.qsf", "sec", given_);
  EXPECT_TRUE(
      missing.error.starts_with("Quillo exception caught in hvGetUserNameVector(consoles/other.qsf): "))
      << missing.error;
  std::string console = createConsole("consoles/other.qsf");
  addPerson(console, {"CN=Sec Smith/O=Acme"}, {"sec"}, enclosed(given_).c_str());
  // The same login passes once the file is there, so the earlier failure leaves nothing behind
  // that blocks it.
  EXPECT_EQ(login("names.qsf", "sec", given_).result, 1);
}

TEST_F(Directory, ConsoleDesignHasTheAccessListAndVersionForm) {
  ASSERT_EQ(qa::CreateDatabase(data_ + "/console.qsf", "HV Brevant Enterprise Console", consoleDesign()), 0);
  OQDatabase db = database("console.qsf");
  ASSERT_EQ(db.Open(), 0u);
  OQString title;
  db.GetTitle(title);
  EXPECT_EQ(title.str(), "HV Brevant Enterprise Console");
  OQACL acl;
  ASSERT_EQ(db.GetACL(acl), 0u);
  for (const char* name : {"-Default-", "anonymous"}) {
    // Starts at the opposite end of the scale, so a call that reports success without setting the
    // level fails the next check.
    OQACLLEVEL level = OQACL_MANAGER;
    EXPECT_EQ(acl.GetAccessLevel(OQString(name), level), 0u) << name;
    EXPECT_EQ(level, OQACL_NOACCESS) << name;
  }
  OQForm form;
  ASSERT_EQ(db.GetForm(OQString("Version"), form), 0u);
  OQField field;
  ASSERT_EQ(form.GetField(OQString("Version"), field), 0u);
  OQFormula formula;
  ASSERT_EQ(field.GetValueFormula(formula), 0u);
  OQItem value;
  // The null argument supplies nothing to evaluate against, so the number has to come from the
  // formula in the design itself.
  ASSERT_EQ(formula.Evaluate(nullptr, value), 0u);
  double version = 0;
  EXPECT_EQ(value.GetNumber(version), 0u);
  EXPECT_EQ(version, 2801);
  // These are the two views that logins search, so a console database made from this design can
  // serve the second pass.
  for (const char* view : {"$VIMPeople", "$People"}) {
    OQViewFolder v;
    EXPECT_EQ(db.GetViewFolder(OQString(view), v), 0u) << view;
  }
}

}  // namespace
