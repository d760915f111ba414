// The directory lists as the console receives them: databases, views, groups, people and servers.
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hvnrt/hvDbUtil.h"
#include "hvnrt/hvPeopleList.h"
#include "hvnrt/hvServerList.h"
#include "testing/addressbook.h"
#include "testing/nativeroot.h"

// Sees what the object keeps of the server name it was given.
struct hvDbUtilProbe {
  // Returns a reference into the object, so with a temporary hvDbUtil the comparison has to finish
  // within the same full expression, as it does inside EXPECT_EQ.
  static const std::string& server(const hvDbUtil& u) { return u.m_server; }
};

namespace {
namespace ab = hvtest::addressbook;
namespace qa = quillo::admin;
using Texts = std::vector<std::string>;

// The lists run against real files below data_, the session's data directory. Aliases of this
// class give groups of tests a suite name of their own while they share the one fixture.
class Session : public nrttest::QuilloSessionTest {
 protected:
  // The file stays empty: the database list goes by path and shows it all the same, so these tests
  // need no real database.
  void touch(const std::string& relative) {
    std::filesystem::path p = std::filesystem::path(data_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }
};

using DatabaseList = Session;

// t.qtf and m.box are created only to be left out, since just the .qsf files are listed. Byte
// order puts capitals first: B.qsf comes before a.qsf and mail/A.qsf before mail/x.qsf.
TEST_F(DatabaseList, PlainPathsFirstThenPathsInDirectoriesEachInByteOrder) {
  for (const char* p : {"a.qsf", "mail/x.qsf", "B.qsf", "mail/A.qsf", "archive/old/z.qsf", "t.qtf", "m.box"})
    touch(p);
  // A backslash is part of a file name on this system, not a directory separator.
  touch("c\\d.qsf");
  // The path has 200 + 1 + 100 + 4 = 305 characters. The list cuts it to 255, which keeps the
  // directory, the slash and 54 of the e's, so the extension is lost.
  const std::string deep = std::string(200, 'd') + "/" + std::string(100, 'e') + ".qsf";
  touch(deep);
  // On success the old paths are replaced, while the errors already collected stay as they are.
  Texts paths = {"stale"}, errors = {"earlier"};
  hvDbUtil util(session_, "");
  ASSERT_EQ(util.getDatabaseList(paths, errors), 0);
  Texts expected = {"B.qsf",      "a.qsf",     "c\\d.qsf", "archive/old/z.qsf", deep.substr(0, 255),
                    "mail/A.qsf", "mail/x.qsf"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(errors, Texts{"earlier"});
}

// The return value is 1, and two texts go in front of the older error: first what was being read,
// then the platform's own message. The paths are written only on success.
TEST_F(DatabaseList, PlatformFailureGoesInFrontOfTheErrorsAndKeepsThePaths) {
  touch("a.qsf");
  Texts paths = {"kept"}, errors = {"earlier"};
  // A server the platform cannot find has no database list.
  hvDbUtil util(session_, "Other/Acme");
  EXPECT_EQ(util.getDatabaseList(paths, errors), 1);
  EXPECT_EQ(paths, Texts{"kept"});
  Texts expected = {"Failed reading the database list from Ormala Quillo.",
                    "Quillo returned error 2051: Unable to find path to server", "earlier"};
  EXPECT_EQ(errors, expected);
}

// A null name is kept as an empty one.
TEST_F(DatabaseList, ServerNameIsKeptToItsFirst255Characters) {
  const std::string longName(300, 's');
  EXPECT_EQ(hvDbUtilProbe::server(hvDbUtil(session_, longName.c_str())), longName.substr(0, 255));
  EXPECT_EQ(hvDbUtilProbe::server(hvDbUtil(session_, nullptr)), "");
  EXPECT_EQ(hvDbUtilProbe::server(hvDbUtil(session_, "Beta/Acme")), "Beta/Acme");
}

using ViewList = Session;

TEST_F(ViewList, ViewsInThePlatformsOrderWithoutFolders) {
  const std::string design = R"({"format": 1,
    "views": [{"name": "Zulu", "selection": "SELECT @All", "columns": [{"title": "A", "item": "A"}]},
              {"name": "alpha", "selection": "SELECT @All", "columns": [{"title": "A", "item": "A"}]},
              {"name": "Caf\u00e9", "selection": "SELECT @All", "columns": [{"title": "A", "item": "A"}]}],
    "folders": [{"name": "Bin"}]})";
  ASSERT_EQ(qa::CreateDatabase(data_ + "/sub/views.qsf", "Views", design), 0);
  Texts names = {"stale"}, errors = {"earlier"};
  hvDbUtil util(session_, nullptr);
  ASSERT_EQ(util.getViewList("sub/views.qsf", names, errors), 0);
  // The console gets the native character set.
  EXPECT_EQ(names, (Texts{"Zulu", "alpha", "Caf\xe9"}));
  EXPECT_EQ(errors, Texts{"earlier"});
}

// A failed view list returns 2, where a failed database list returns 1; the order of the error
// texts is the same.
TEST_F(ViewList, DatabaseThatCannotBeOpenedGivesTwoAndLeavesTheNames) {
  Texts names = {"kept"}, errors = {"earlier"};
  hvDbUtil util(session_, "");
  EXPECT_EQ(util.getViewList("absent.qsf", names, errors), 2);
  EXPECT_EQ(names, Texts{"kept"});
  Texts expected = {"Failed reading the view list for database absent.qsf from Ormala Quillo.",
                    "Quillo returned error 259: File does not exist", "earlier"};
  EXPECT_EQ(errors, expected);
}

// Error 258 rather than the 259 of a missing file shows that the path itself is refused. The forms
// tried are an absolute path, climbing with either separator, climbing out of a subdirectory, a
// server prefix and a drive letter.
TEST_F(ViewList, PathsOutsideTheDataDirectoryAreRefused) {
  // A real database outside the data directory, so that a path reaching it would open.
  const std::string outside = rootPath() + "/outside.qsf";
  ASSERT_EQ(qa::CreateDatabase(outside, "Outside", "names"), 0);
  hvDbUtil util(session_, "");
  for (const std::string& path :
       {outside, std::string("../outside.qsf"), std::string("sub/../../outside.qsf"),
        std::string("..\\outside.qsf"), std::string("Other!!names.qsf"), std::string("C:outside.qsf")}) {
    Texts names = {"kept"}, errors;
    EXPECT_EQ(util.getViewList(path, names, errors), 2) << path;
    EXPECT_EQ(names, Texts{"kept"}) << path;
    Texts expected = {"Failed reading the view list for database " + path + " from Ormala Quillo.",
                      "Quillo returned error 258: Invalid file name or path"};
    EXPECT_EQ(errors, expected) << path;
  }
}

// The shared address book as names.qsf, and a second one that repeats some of its entries, adds others, and
// holds documents whose listed column is empty.
class BookLists : public Session {
 protected:
  void SetUp() override {
    // Both settings have to be in place before the base SetUp runs, because that is where the
    // session is prepared.
    extraSettings_ = {{"NAMES", "names,second"}};
    sharedBook_ = true;
    Session::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // code below would go on with a half-built session.
    if (HasFatalFailure()) return;
    second_ = data_ + "/second.qsf";
    using V = qa::ItemValue;
    ASSERT_EQ(qa::CreateDatabase(second_, "Second", "names"), 0);
    ASSERT_EQ(qa::AddGroup(second_, ab::kAdmins, {ab::kCid}), 0);
    ASSERT_EQ(qa::AddGroup(second_, "Zeta", {ab::kBob}), 0);
    // Comes back in the native set, as the entry of kGroups with the bytes fc and df.
    ASSERT_EQ(qa::AddGroup(second_, nrttest::kPlatformName, {ab::kBob}), 0);
    // Neither this group with an empty ListName nor the next one without that item may appear in
    // the list.
    ASSERT_EQ(qa::WriteDocument(second_, "Group", {{"ListName", V::text("")}, {"Members", V::text("x")}}), 0);
    ASSERT_EQ(qa::WriteDocument(second_, "Group", {{"Members", V::text("y")}}), 0);
    // Ann is in both books, with a different mail server here, and must still be listed once.
    ASSERT_EQ(qa::AddPerson(second_, ab::kAnn, "ann", "", ab::kAlpha, "", ""), 0);
    ASSERT_EQ(qa::AddPerson(second_, "CN=Dan Dale/OU=Ops/O=Acme", "dan", "", ab::kBeta, "", ""), 0);
    // A person with a short name but no full name is left out of the list.
    ASSERT_EQ(qa::WriteDocument(second_, "Person", {{"ShortName", V::textList({"nobody"})}}), 0);
    ASSERT_EQ(qa::AddServer(second_, ab::kBeta), 0);
    ASSERT_EQ(qa::AddServer(second_, "CN=Delta/O=Acme"), 0);
    ASSERT_EQ(qa::WriteDocument(second_, "Server", {{"Ports", V::textList({"TCPIP"})}}), 0);
  }
  // Takes effect in the running session: the lists follow the new value at their next call.
  void setBooks(const char* list) { ASSERT_EQ(session_.SetEnvironmentString("NAMES", list), 0u); }
  // Deletes the one document of the second book that the selection finds.
  void removeFromSecond(const char* selection) {
    OQDatabase book;
    ASSERT_EQ(session_.GetDatabase(book, "second.qsf", ""), 0u);
    ASSERT_EQ(book.Open(), 0u);
    OQNoteArray found;
    ASSERT_EQ(book.Search(selection, found), 0u);
    // Exactly one match is required, so that a selection that is too wide cannot delete other
    // entries and one that finds nothing does not pass unnoticed.
    ASSERT_EQ(found.GetCount(), 1u);
    ASSERT_EQ(book.DeleteDocument(found[0].GetNoteID()), 0u);
  }

  std::string second_;
};

// The four groups of names.qsf and the three named ones of the second book make six, as Admins is
// in both. The expected lists are in byte order.
const Texts kGroups = {"Admins", "Everyone", "Gr\xfc\xdf", "LocalDomainServers", "Staff", "Zeta"};
const Texts kPeople = {"Ann Archer/Acme", "Bob Baker/Sales/Acme", "Cid Cole/Acme", "Dan Dale/Ops/Acme"};
const Texts kServers = {"Alpha/Acme", "Beta/Acme", "Delta/Acme", "Gamma/Acme"};

TEST_F(BookLists, GroupsOfBothBooksOnceEachAsWritten) {
  Texts names = {"stale"}, errors = {"earlier"};
  hvDbUtil util(session_, "");
  ASSERT_EQ(util.getGroupList(names, errors), 0);
  EXPECT_EQ(names, kGroups);
  EXPECT_EQ(errors, Texts{"earlier"});
}

TEST_F(BookLists, PeopleAbbreviatedOnceEachAndNotDoubledByASecondCall) {
  hvPeopleList people(session_);
  Texts names = {"stale"}, errors;
  ASSERT_EQ(people.GetPeopleList(names, errors, 0), 0);
  EXPECT_EQ(names, kPeople);
  // The last argument, 0 before and 7 here, makes no difference to the names.
  ASSERT_EQ(people.GetPeopleList(names, errors, 7), 0);
  EXPECT_EQ(names, kPeople);
  EXPECT_TRUE(errors.empty());
  // Every call starts afresh: a person who left the directory is no longer listed.
  ASSERT_NO_FATAL_FAILURE(removeFromSecond("SELECT ShortName = \"dan\""));
  // The copy is made from an object that has already listed Dan, yet it does not bring him along.
  hvPeopleList copy(people);
  ASSERT_EQ(copy.GetPeopleList(names, errors, 0), 0);
  // All but the last entry, which is Dan.
  EXPECT_EQ(names, Texts(kPeople.begin(), kPeople.end() - 1));
}

// Unlike the people list, a server list object adds to what it found before, and a copy starts
// with the names of its source. Only a new object shows the directory as it is now.
TEST_F(BookLists, ServersOfEarlierCallsStayListed) {
  hvServerList servers(session_);
  Texts names, errors;
  ASSERT_EQ(servers.GetServerList(names, errors), 0);
  EXPECT_EQ(names, kServers);
  // Delta leaves the directory; the object still lists it, a new one does not.
  ASSERT_NO_FATAL_FAILURE(removeFromSecond("SELECT ServerName = \"CN=Delta/O=Acme\""));
  ASSERT_EQ(servers.GetServerList(names, errors), 0);
  EXPECT_EQ(names, kServers);
  hvServerList copy(servers);
  ASSERT_EQ(copy.GetServerList(names, errors), 0);
  EXPECT_EQ(names, kServers);
  hvServerList fresh(session_);
  ASSERT_EQ(fresh.GetServerList(names, errors), 0);
  EXPECT_EQ(names, (Texts{"Alpha/Acme", "Beta/Acme", "Gamma/Acme"}));
  EXPECT_TRUE(errors.empty());
}

// The abbreviated name would be 300 + 5 = 305 characters, so the cut removes /Acme and 45 of the
// q's. It sorts last because a small q follows the capitals in byte order.
TEST_F(BookLists, ServerNameOf300CharactersIsCutTo255) {
  const std::string common(300, 'q');
  ASSERT_EQ(qa::AddServer(second_, "CN=" + common + "/O=Acme"), 0);
  hvServerList servers(session_);
  Texts names, errors;
  ASSERT_EQ(servers.GetServerList(names, errors), 0);
  ASSERT_EQ(names.size(), kServers.size() + 1);
  EXPECT_EQ(names.back(), common.substr(0, 255));
}

// Each list over the same kinds of address-book sets.
struct ListCall {
  const char* name;
  // Each function builds a new list object for its call, so servers remembered by one call cannot
  // show up in the next.
  std::int32_t (*run)(OQQuilloSession&, Texts&, Texts&);
};
const ListCall kCalls[] = {
    {"groups", [](OQQuilloSession& s, Texts& n, Texts& e) { return hvDbUtil(s, "").getGroupList(n, e); }},
    {"people", [](OQQuilloSession& s, Texts& n, Texts& e) { return hvPeopleList(s).GetPeopleList(n, e, 0); }},
    {"servers", [](OQQuilloSession& s, Texts& n, Texts& e) { return hvServerList(s).GetServerList(n, e); }},
};

// A NAMES entry without a file behind it is no failure: the result is 0, the old names are cleared
// and no error is added.
TEST_F(BookLists, NoAddressBookGivesAnEmptyList) {
  setBooks("absent");
  for (const auto& call : kCalls) {
    Texts names = {"stale"}, errors;
    EXPECT_EQ(call.run(session_, names, errors), 0) << call.name;
    EXPECT_TRUE(names.empty()) << call.name;
    EXPECT_TRUE(errors.empty()) << call.name;
  }
}

TEST_F(BookLists, BooksThatCannotBeListedFallBackOnTheLocalNamesFile) {
  // An entry the platform lists but cannot bind makes the list fail; second.qsf is then not read.
  setBooks("P!!Q!!R!!bad,second");
  // In the order of kCalls, as the loop pairs them by index. Zeta, Dan and Delta are missing
  // because they are only in second.qsf.
  const Texts fromNames[] = {{"Admins", "Everyone", "LocalDomainServers", "Staff"},
                             {"Ann Archer/Acme", "Bob Baker/Sales/Acme", "Cid Cole/Acme"},
                             {"Alpha/Acme", "Beta/Acme", "Gamma/Acme"}};
  for (std::size_t i = 0; i < std::size(kCalls); ++i) {
    Texts names, errors;
    EXPECT_EQ(kCalls[i].run(session_, names, errors), 0) << kCalls[i].name;
    EXPECT_EQ(names, fromNames[i]) << kCalls[i].name;
  }
}

// This failure arrives as a thrown OQSTATUS, not as a return value, even though a good book
// follows the bare one. The caller's names are still untouched at that point.
TEST_F(BookLists, BookWithoutTheViewFailsTheList) {
  ASSERT_EQ(qa::CreateDatabase(data_ + "/bare.qsf", "Bare", ""), 0);
  setBooks("bare,names");
  for (const auto& call : kCalls) {
    Texts names = {"kept"}, errors;
    EXPECT_THROW(call.run(session_, names, errors), OQSTATUS) << call.name;
    EXPECT_EQ(names, Texts{"kept"}) << call.name;
  }
}

}  // namespace
