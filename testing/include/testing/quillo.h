// The groupware root of a test: a machine root with one server's data directory and settings file, the
// platform runtime or a session of the object interface started on it, and readers of what databases hold.
// On the platform's public headers only.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/fixture.h"

namespace hvtest {

// "Name=Value" lines of a settings file, in order.
using Settings = std::vector<std::pair<std::string, std::string>>;

// What the fixture starts on the settings file, and how it lays it out; set before SetUp runs (in the
// derived fixture's constructor, or in its SetUp before calling GroupwareRootTest::SetUp).
struct GroupwareOptions {
  enum class Start { Nothing, Runtime, Session };
  Start start = Start::Runtime;
  std::string server = "Alpha/Acme";  // ServerName
  Settings settings;                  // after Directory and ServerName
  bool iniInData = false;             // <data>/quillo.ini instead of <root>/quillo.ini
  bool sharedBook = false;            // names.qsf is the shared test address book (testing/addressbook.h)
};

// A machine root with <root>/data as the data directory and a settings file naming it; extensions are off,
// so no library that the machine's settings name loads into a test.
class GroupwareRootTest : public RootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs once the machine root exists, before the settings file is written and anything starts: settings of
  // the suite that the start reads.
  virtual void prepareRoot() {}

  // A new database of the data directory (a path relative to it), opened.
  QDBHANDLE createAndOpen(const char* name);
  // A saved document with the given text items; its note id.
  QNOTEID addDoc(QDBHANDLE db, const std::vector<std::pair<std::string, std::string>>& texts);

  GroupwareOptions options_;
  std::string data_, ini_;
  OQQuilloSession session_;  // opened when options_.start is Session

 private:
  bool runtime_ = false, session_open_ = false;
};

// Readers and writers on the C interface, for any fixture.
// Opens a database (a path relative to the data directory or absolute), runs `f`, closes it.
void withDb(const std::string& path, const std::function<void(QDBHANDLE)>& f);
// One field of a database's information (0 title, 3 inherited template name, ...).
std::string dbInfoField(const std::string& path, uint16_t field);
// The access list: each entry's name and level.
std::map<std::string, uint16_t> aclLevels(const std::string& path);
// A saved document with a "Subject"; its note id.
QNOTEID addSubjectDoc(const std::string& path, const std::string& subject);
// Gives a saved document another "Subject" and saves it (an edit of the document).
void setSubject(const std::string& path, QNOTEID id, const std::string& subject);
// Each live document of a database, opened, in note id order.
void forEachDoc(const std::string& path, const std::function<void(QNOTEHANDLE)>& f);
// The text of an item (its first text), up to 64 KiB; "" when the note lacks it.
std::string itemText(QNOTEHANDLE n, const char* item);
bool hasItem(QNOTEHANDLE n, const char* item);
// Every item of an open note: name -> (type, value bytes).
std::map<std::string, std::pair<WORD, std::string>> noteItems(QNOTEHANDLE n);
// Every entry of the server log (log.qsf, its "Events" documents) as the platform keeps them; none when the
// log does not exist yet.
std::vector<std::string> serverLog();
// The same entries without their time stamps ("MM/DD/YYYY hh:mm:ss AM ").
std::vector<std::string> serverLogTexts();

}  // namespace hvtest
