// The first verification of a console user in an address book of 10,000 people (a handler manager with an
// empty login cache answering '}'), against what it cannot do without: one lookup of the name in the address
// book's people view and one password digest, done by hand. Prints the median of each over different people
// and their ratio (aim: at most 2).
#include <quillo/ocppq801.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "hvnrt/hvlogin.h"
#include "roundtrip.h"
#include "server/manager.h"
#include "task.h"

namespace {
constexpr int kPeople = 10000, kRuns = 11;
constexpr char kFS = 0x1C;
constexpr const char* kUser = "CN=Ann Archer/O=Acme";
constexpr const char* kPassword = "ann-secret";
constexpr const char* kTheirPassword = "person-secret";
using benchsocket::median;

std::string personName(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "CN=Person %05d/O=Acme", i);
  return name;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One view lookup of the name and one digest of the password, compared with the document's: what any
// verification does at least. False when the person is not found or the digest differs.
bool byHand(OQQuilloSession& session, const std::string& names, const std::string& user) {
  OQDatabase db;
  OQViewFolder view;
  OQString abbreviated;
  if (session.AbbreviateName(OQString(user.c_str()), abbreviated) != 0) return false;
  if (session.GetDatabase(db, OQString(names.c_str()), OQString("")) != 0 || db.Open() != 0) return false;
  if (db.GetViewFolder(OQString("$VIMPeople"), view) != 0 || view.Open() != 0) return false;
  OQVFEntry first;
  DWORD count = 0;
  OQVFNavigator found;
  OQDocument doc;
  OQString stored;
  if (view.Find(abbreviated, first, count, found) != 0 || count == 0) return false;
  if (first.GetDocument(doc) != 0 || doc.Open() != 0) return false;
  if (doc.GetItemText(OQString("HTTPPassword"), stored) != 0) return false;
  const bool same = stored.str() == "(" + hvDigestPassword(kTheirPassword) + ")";
  doc.Close();
  view.Close();
  db.Close();
  return same;
}

}  // namespace

int main() {
  OQQuilloSession session;
  const std::string dir = benchsocket::makeParamRoot("hvverifybench", session, kUser, kPassword);
  if (dir.empty()) return 1;
  const std::string names = dir + "/data/names.qsf";
  hvinfo::LoadTaskSettings();

  // Ann and 9,999 others, who share one password so that their documents are written without a digest each,
  // through one open book.
  {
    const OQText digest(OQString(("(" + hvDigestPassword(kTheirPassword) + ")").c_str()));
    OQDatabase book;
    if (session.GetDatabase(book, OQString(names.c_str()), OQString("")) != 0 || book.Open() != 0) return 1;
    for (int i = 1; i < kPeople; ++i) {
      char shortName[32];
      std::snprintf(shortName, sizeof shortName, "person%05d", i);
      OQDocument doc;
      if (book.CreateDocument(doc, "Person") != 0 ||
          doc.CreateItem(OQString("Type"), OQText(OQString("Person")), 4, 0) != 0 ||
          doc.CreateItem(OQString("FullName"), OQText(OQString(personName(i).c_str())), 4, 0) != 0 ||
          doc.CreateItem(OQString("ShortName"), OQText(OQString(shortName)), 4, 0) != 0 ||
          doc.CreateItem(OQString("HTTPPassword"), digest, 4, 0) != 0 || doc.Save(0) != 0)
        return 1;
    }
    book.Close();
  }
  // The view's index is built once, by a lookup that is not measured.
  if (!byHand(session, names, personName(1))) {
    std::fprintf(stderr, "lookup by hand failed\n");
    return 1;
  }

  std::vector<double> verified, hand;
  for (int r = 0; r < kRuns; ++r) {
    // Different people each run, spread over the book; a new manager has nobody in its cache.
    const std::string user = personName(1 + (r * 877 + 311) % (kPeople - 1));
    hvinfo::handlerManager manager(session);
    MsgHeader header(2, 4, '}', 0);
    std::string text = user + kFS + kTheirPassword + kFS;
    auto t0 = std::chrono::steady_clock::now();
    const std::uint32_t result = manager.hMgrControl(header, text);
    verified.push_back(seconds(t0));
    if (result != 0) {
      std::fprintf(stderr, "verification of %s failed: 0x%x %s\n", user.c_str(), result, text.c_str());
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    if (!byHand(session, names, personName(1 + (r * 613 + 97) % (kPeople - 1)))) return 1;
    hand.push_back(seconds(t0));
  }
  const double mv = median(verified), mh = median(hand);
  std::printf(
      "hvinfo first verification among %d people: %.1f us, view lookup and digest by hand: %.1f us, "
      "ratio %.2f (aim <= 2)\n",
      kPeople, mv * 1e6, mh * 1e6, mv / mh);
  session.Term();
  std::filesystem::remove_all(dir);
  return 0;
}
