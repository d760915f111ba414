/*
 * Checks how server documents are found in a list of address books and how host names and the TCP
 * address are read from them. The fixture fills two books, and each test looks a server up by
 * name, then passes the closed or opened document to the function under test. The address lookup
 * takes just the session and a name, and finds its books through the NAMES setting. Failures are
 * provoked with the throw-all mode off and on, and must give the same result in both.
 */
#include "hvnrt/serverDocs.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/nativeroot.h"

namespace {
namespace qa = quillo::admin;
using qa::ItemValue;

// The object interface's throw-all mode for the life of the object; the functions behave alike in both.
struct ThrowAll {
  // The mode is global to the process, and the destructor sets it to off, not to its earlier
  // value, so these objects should not be nested.
  explicit ThrowAll(bool on) { OQSetThrowAllErrorsGlobal(on ? 1 : 0); }
  ~ThrowAll() { OQSetThrowAllErrorsGlobal(0); }
};

// The shared address book as names.qsf with a few servers of its own, and a second book that alone knows
// Delta.
class ServerDocs : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    // Both members have to be set before the base SetUp runs: it writes extraSettings_ into the
    // settings file and builds the shared book only when sharedBook_ is true.
    extraSettings_ = {{"NAMES", "names,second"}};
    sharedBook_ = true;
    nrttest::QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    std::string names = data_ + "/names.qsf", second = data_ + "/second.qsf";
    ASSERT_EQ(
        qa::AddServer(names, "CN=Web1/O=Acme",
                      {{"HTTP_BindToHostName", ItemValue::text("1")},
                       {"HTTP_HostName", ItemValue::text("web1.acme.test")},
                       {"SMTPFullHostDomain", ItemValue::textList({"mail1.acme.test", "mail2.acme.test"})},
                       {"Ports", ItemValue::textList({"NETBIOS", "TCPIP"})},
                       {"NetAddresses", ItemValue::textList({"10.0.0.9", "192.0.2.7"})}}),
        0);
    ASSERT_EQ(qa::AddServer(names, "CN=Web2/O=Acme",
                            {{"HTTP_BindToHostName", ItemValue::text("0")},
                             {"HTTP_HostName", ItemValue::text("web2.acme.test")},
                             {"Ports", ItemValue::textList({"tcpip", "SPX"})},
                             {"NetAddresses", ItemValue::textList({"198.51.100.1", "198.51.100.2"})}}),
              0);
    // A TCP/IP port without an address at its position, and one whose address is longer than any buffer.
    ASSERT_EQ(qa::AddServer(names, "CN=Web3/O=Acme",
                            {{"Ports", ItemValue::textList({"SPX", "TCPIP"})},
                             {"NetAddresses", ItemValue::textList({"10.1.1.1"})}}),
              0);
    // 600 digits are used so that the address has to be cut to fit the caller's buffer.
    ASSERT_EQ(qa::AddServer(names, "CN=Long/O=Acme",
                            {{"Ports", ItemValue::textList({"TCPIP"})},
                             {"NetAddresses", ItemValue::textList({std::string(600, '7')})}}),
              0);
    ASSERT_EQ(qa::CreateDatabase(second, "Second Book", "names"), 0);
    ASSERT_EQ(qa::AddServer(second, "CN=Delta/O=Acme",
                            {{"HTTP_BindToHostName", ItemValue::text("yes")},
                             {"HTTP_HostName", ItemValue::text("delta.acme.test")},
                             {"Ports", ItemValue::textList({"TCPIP"})},
                             {"NetAddresses", ItemValue::textList({"203.0.113.5"})}}),
              0);
  }

  // The server document of name, found in the two books; fails the test when it is not found.
  void find(const std::string& name, OQDatabase& db, OQDocument& doc) {
    // The ASSERT returns only from this helper, so after a failed lookup the calling test goes on
    // with the failure recorded.
    ASSERT_EQ(GetServerDocument(session_, {"names.qsf", "second.qsf"}, db, name, doc), 0) << name;
  }
  // Opens the document only when it is closed and then closes it again, so the caller finds it in
  // the state it was in.
  static std::string serverName(OQDocument& doc) {
    bool wasOpen = doc.IsOpen();
    if (!wasOpen) doc.Open();
    OQString text;
    doc.GetItemText(OQString("ServerName"), text);
    if (!wasOpen) doc.Close();
    return text.str();
  }
};

TEST_F(ServerDocs, FindsTheDocumentByAnyFormOfTheName) {
  for (const char* name : {"CN=Beta/O=Acme", "Beta/Acme", "BETA/ACME", "cn=beta/o=ACME"}) {
    OQDatabase db;
    OQDocument doc;
    find(name, db, doc);
    OQString path;
    db.GetFilepath(path);
    EXPECT_EQ(path.str(), "names.qsf") << name;
    // A successful lookup hands back an open database with a closed document, so callers open the
    // document themselves before reading items.
    EXPECT_TRUE(db.IsOpen()) << name;
    EXPECT_FALSE(doc.IsOpen()) << name;
    EXPECT_EQ(serverName(doc), "CN=Beta/O=Acme") << name;
  }
}

TEST_F(ServerDocs, ServerOfTheSecondBookAndServersOfNone) {
  OQDatabase db;
  OQDocument doc;
  find("Delta/Acme", db, doc);
  OQString path;
  db.GetFilepath(path);
  EXPECT_EQ(path.str(), "second.qsf");
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(serverName(doc), "CN=Delta/O=Acme");

  OQDatabase other;
  OQDocument none;
  EXPECT_EQ(GetServerDocument(session_, {"names.qsf", "second.qsf"}, other, "Nobody/Acme", none), -1);
  // Only the books passed in are searched: Delta exists in second.qsf, but with names.qsf alone
  // the result is -1. An empty list of books gives -1 too.
  EXPECT_EQ(GetServerDocument(session_, {"names.qsf"}, other, "Delta/Acme", none), -1);
  EXPECT_EQ(GetServerDocument(session_, {}, other, "Beta/Acme", none), -1);
}

TEST_F(ServerDocs, PlatformFailureIsPrintedAndGivesMinusOne) {
  for (bool throwAll : {false, true}) {
    ThrowAll mode(throwAll);
    OQDatabase db;
    OQDocument doc;
    ::testing::internal::CaptureStdout();
    // The missing book comes first and ends the search with -1, even though names.qsf, next in the
    // list, does hold Beta.
    std::int32_t result = GetServerDocument(session_, {"absent.qsf", "names.qsf"}, db, "Beta/Acme", doc);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1) << throwAll;
    ASSERT_TRUE(printed.starts_with("Error: ")) << printed;
    EXPECT_TRUE(printed.ends_with(" \n")) << printed;
    // The bare frame "Error:  \n" has 9 characters, so a longer output proves that there is a
    // message between prefix and ending.
    EXPECT_GT(printed.size(), std::strlen("Error:  \n"));
  }
}

// Only a bind value of "0" or a missing item leads to "localhost"; Delta's "yes" counts as binding
// just like "1".
TEST_F(ServerDocs, WebHostNameFollowsTheBindSetting) {
  const struct {
    const char* server;
    const char* host;
  } cases[] = {
      {"Web1/Acme", "web1.acme.test"},    // binds ("1")
      {"Delta/Acme", "delta.acme.test"},  // anything but "0" binds
      {"Web2/Acme", "localhost"},         // "0"
      {"Alpha/Acme", "localhost"},        // no bind item
  };
  for (const auto& c : cases) {
    OQDatabase db;
    OQDocument doc;
    find(c.server, db, doc);
    EXPECT_EQ(GetHTTPHostName(doc), c.host) << c.server;
    EXPECT_FALSE(doc.IsOpen()) << c.server;
    // An open document is read as it is and closed too.
    ASSERT_EQ(doc.Open(), 0u);
    // The function closes the document even when the caller had opened it, so a caller that needs
    // more items must open it again.
    EXPECT_EQ(GetHTTPHostName(doc), c.host) << c.server;
    EXPECT_FALSE(doc.IsOpen()) << c.server;
  }
}

// Web1 lists two mail hosts and the first is taken. Web3 has no such item and falls back to
// "localhost".
TEST_F(ServerDocs, MailHostNameIsTheFirstValue) {
  const struct {
    const char* server;
    const char* host;
  } cases[] = {{"Web1/Acme", "mail1.acme.test"}, {"Web3/Acme", "localhost"}};
  for (const auto& c : cases) {
    OQDatabase db;
    OQDocument doc;
    find(c.server, db, doc);
    ASSERT_EQ(doc.Open(), 0u);
    EXPECT_EQ(GetSMTPHostName(doc), c.host) << c.server;
    EXPECT_FALSE(doc.IsOpen()) << c.server;
  }
}

// An unbound document gives an empty text and not "localhost", which lets a caller tell a failure
// from a missing setting.
TEST_F(ServerDocs, HostNamesOfADocumentThatCannotOpenAreEmpty) {
  for (bool throwAll : {false, true}) {
    ThrowAll mode(throwAll);
    OQDocument unbound;
    ::testing::internal::CaptureStdout();
    std::string web = GetHTTPHostName(unbound), mail = GetSMTPHostName(unbound);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(web, "") << throwAll;
    EXPECT_EQ(mail, "") << throwAll;
    EXPECT_EQ(printed.substr(0, 7), "Error: ");
    // The ending of one message followed directly by the next prefix shows that each of the two
    // calls printed its own error.
    EXPECT_NE(printed.find(" \nError: "), std::string::npos) << printed;
  }
}

TEST_F(ServerDocs, TcpAddressOfTheFirstTcpipPort) {
  const struct {
    const char* server;
    const char* address;  // null: none
  } cases[] = {
      {"Alpha/Acme", "127.0.0.1"},
      {"cn=web1/o=acme", "192.0.2.7"},  // second port; the name in another case and form
      {"Delta/Acme", "203.0.113.5"},    // only the second book knows it
      {"Web2/Acme", nullptr},           // "tcpip" in lower case does not count
      {"Web3/Acme", nullptr},           // no address at the port's position
      {"Nobody/Acme", nullptr},         // unknown to the directory
      {"", nullptr},
  };
  for (bool throwAll : {false, true}) {
    ThrowAll mode(throwAll);
    for (const auto& c : cases) {
      char out[HV_TCP_ADDRESS_SIZE];
      // Filling the buffer with a marker shows whether it was touched: when no address is found
      // the result is 0 and out[0] must still be '#', so callers cannot count on an empty string.
      std::memset(out, '#', sizeof out);
      std::int32_t n = GetTCPHostAdd(session_, c.server, out);
      if (c.address) {
        EXPECT_EQ(n, static_cast<std::int32_t>(std::strlen(c.address))) << c.server;
        EXPECT_STREQ(out, c.address) << c.server;
      } else {
        EXPECT_EQ(n, 0) << c.server << " " << throwAll;
        EXPECT_EQ(out[0], '#') << c.server;
      }
    }
  }
}

TEST_F(ServerDocs, TcpAddressStaysWithinTheBuffer) {
  // The 16 extra bytes make a write past the end visible without leaving the vector.
  std::vector<char> out(HV_TCP_ADDRESS_SIZE + 16, '#');
  std::int32_t n = GetTCPHostAdd(session_, "Long/Acme", out.data());
  // The result counts the characters without the terminator: at most HV_TCP_ADDRESS_SIZE - 1, with
  // the zero byte in the last place and the byte after it unchanged.
  EXPECT_EQ(n, static_cast<std::int32_t>(HV_TCP_ADDRESS_SIZE - 1));
  EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(n)), std::string(HV_TCP_ADDRESS_SIZE - 1, '7'));
  EXPECT_EQ(out[HV_TCP_ADDRESS_SIZE - 1], '\0');
  EXPECT_EQ(out[HV_TCP_ADDRESS_SIZE], '#');
}

}  // namespace
