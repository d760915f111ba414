// Database, view and group lists for the remote console.
#include "hvnrt/hvDbUtil.h"

#include <algorithm>
#include <cstring>

#include "directory/nabwalk.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvstrings.h"

namespace {
// Limits the server name taken in and each database path handed out, in bytes.
constexpr std::size_t kMaxText = 255;

// The platform's failure as the console shows it: text 394 with the status and its text.
std::string platformError(OQSTATUS status) {
  std::string out;
  // The cast through 32 signed bits prints a status with its top bit set as a negative number,
  // even where long has 64 bits.
  hv_format(out, GetStringPtr(394), static_cast<long>(static_cast<std::int32_t>(status)),
            hvnrt_text::statusText(status).c_str());
  return out;
}

// The console names a database of the data directory; a path that leaves it (absolute, a drive, "..", another
// server's path) is refused rather than opened.
bool insideDataDirectory(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\' || path.find("!!") != std::string::npos) return false;
  // A colon in second place marks a drive, so "C:mail" is refused as well as "C:/mail".
  if (path.size() > 1 && path[1] == ':') return false;
  std::size_t start = 0;
  // Checks whole components between either kind of slash: "mail/../x" is refused while
  // "mail/..old/x" passes. The loop runs up to and including the size, so a path that ends in a
  // slash yields an empty last component, which is harmless to compare.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// The newest failure comes first as a pair, what failed and then the platform's reason, ahead of
// the entries already there.
void putInFront(std::vector<std::string>& errors, std::string first, std::string second) {
  errors.insert(errors.begin(), {std::move(first), std::move(second)});
}
}  // namespace

// Plain byte order, so capitals sort before small letters: "Zoo" comes before "apple".
bool FileDirCompare::operator()(const std::string& a, const std::string& b) const {
  return a.compare(b) < 0;
}

// A null server leaves the name empty. A longer one is cut to 255 bytes without being read
// further.
hvDbUtil::hvDbUtil(OQQuilloSession& session, const char* server) : m_session(session) {
  HV_GUARD_BEGIN
  if (server) m_server.assign(server, strnlen(server, kMaxText));
  HV_GUARD_END
}

// Returns 0, or 1 with two texts put in front of errors. If the listing itself fails, paths keeps
// its old content; if a single file path fails later, paths is emptied, so no partial list gets
// out.
std::int32_t hvDbUtil::getDatabaseList(std::vector<std::string>& paths, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  try {
    OQDatabaseArray databases;
    hvnrt_text::throwOnStatus(
        m_session.GetDatabases(databases, hvnrt_text::platformOf(m_server), OQString(""), 5));
    paths.clear();
    try {
      paths.reserve(databases.GetCount());
      // The platform separates directories with '/' here; a backslash is an ordinary character of a name.
      hvNameMap plain, inDirectory;
      for (DWORD i = 0; i < databases.GetCount(); ++i) {
        OQString path;
        hvnrt_text::throwOnStatus(databases[i].GetFilepath(path));
        (path.FindChar('/') != 0 ? plain : inDirectory).emplace(hvnrt_text::nativeOf(path), nullptr);
      }
      // Databases directly in the data directory are listed before those in subdirectories.
      for (const hvNameMap* group : {&plain, &inDirectory})
        for (const auto& entry : *group) paths.push_back(entry.first.substr(0, kMaxText));
    } catch (OQSTATUS) {
      // Clears the list before the outer handler turns the same status into error texts.
      paths.clear();
      throw;
    }
  } catch (OQSTATUS status) {
    putInFront(errors, GetStringPtr(399), platformError(status));
    return 1;
  }
  return 0;
  HV_GUARD_END
}

// Returns 0, or 2 with two texts put in front of errors. names is cleared only after the database
// and its view list have been read, so an earlier failure leaves it untouched. Its content counts
// only when 0 comes back.
std::int32_t hvDbUtil::getViewList(std::string path, std::vector<std::string>& names,
                                   std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  try {
    // Thrown as a status so that a refused path takes the same way out as a platform failure, with
    // the same pair of texts.
    if (!insideDataDirectory(path)) throw OQSTATUS(QERR_BAD_PATH);
    // Released with the object on a failure.
    OQDatabase db;
    hvnrt_text::throwOnStatus(
        m_session.GetDatabase(db, hvnrt_text::platformOf(path), hvnrt_text::platformOf(m_server)));
    hvnrt_text::throwOnStatus(db.Open());
    OQViewFolderArray views;
    hvnrt_text::throwOnStatus(db.GetViews(1, views));
    names.clear();
    names.reserve(views.GetCount());
    for (DWORD i = 0; i < views.GetCount(); ++i) {
      OQViewFolder& view = views[i];
      // Each view is opened just to read its name and closed before the next, so a long list does
      // not hold all its views open.
      hvnrt_text::throwOnStatus(view.Open(0));
      OQString name;
      hvnrt_text::throwOnStatus(view.GetName(name));
      view.Close();
      names.push_back(hvnrt_text::nativeOf(name));
    }
    db.Close();
  } catch (OQSTATUS status) {
    std::string failed;
    hv_format(failed, GetStringPtr(400), path.c_str());
    putInFront(errors, std::move(failed), platformError(status));
    return 2;
  }
  return 0;
  HV_GUARD_END
}

// Collects into a local map and hands it out only when the walk returns 0. On another status names
// is not touched, and that status goes to the caller.
std::int32_t hvDbUtil::getGroupList(std::vector<std::string>& names, std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  hvNameMap groups;
  if (std::int32_t status = processAllNABs(errors, groups)) return status;
  hvNabHandOut(groups, names);
  return 0;
  HV_GUARD_END
}

// Opens the way from the walk to BuildGroupList: the lambda runs for a book and passes errors and
// names through by reference, so the groups of several books gather in one map.
std::int32_t hvDbUtil::processAllNABs(std::vector<std::string>& errors, hvNameMap& names) {
  HV_GUARD_BEGIN
  return hvNabForEach(m_session, [&](OQDatabase& book) { return BuildGroupList(book, errors, names); });
  HV_GUARD_END
}

std::int32_t hvDbUtil::BuildGroupList(OQDatabase& book, std::vector<std::string>&, hvNameMap& names) {
  HV_GUARD_BEGIN
  // Group names are listed as they are written, not abbreviated.
  hvNabCollectColumn(m_session, book, "$VIMGroups", 0, false, names);
  return 0;
  HV_GUARD_END
}
