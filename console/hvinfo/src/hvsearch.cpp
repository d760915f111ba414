#include "hvsearch.h"

#include <quillo/nquillo.h>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/fs.h"

namespace hvinfo {
namespace {
// A listing of every selected document at least this often: a deletion whose stub the store has purged
// since (after many weeks) is seen no other way.
constexpr std::uint64_t kListingIntervalMs = 3600 * 1000;

struct Found {
  SearchChanges* out;
  bool since;
};

QSTATUS collect(void* ctx, const QSEARCHMATCH* match, const void*) {
  auto* f = static_cast<Found*>(ctx);
  if (match->flags & QMATCH_SELECTED)
    f->out->modified.push_back(match->noteId);
  else if (f->since)
    f->out->removed.push_back(match->noteId & QNOTEID_MASK);
  return 0;
}

QSTATUS collectSelected(void* ctx, const QSEARCHMATCH* match, const void*) {
  if (match->flags & QMATCH_SELECTED) static_cast<std::vector<QNOTEID>*>(ctx)->push_back(match->noteId);
  return 0;
}

bool identityOf(const std::string& file, std::uint64_t& device, std::uint64_t& inode) {
  os::fs::Stat st;
  if (os::fs::stat(file, st) != 0) return false;
  device = st.device;
  inode = st.inode;
  return true;
}
}  // namespace

void OpenFile::Take(QDBHANDLE db) {
  char expanded[QMAXPATH] = "";
  known_ = hvQSFDbPathGet(db, nullptr, expanded) == 0 &&
           std::string_view(expanded).find("!!") == std::string_view::npos &&
           identityOf(expanded, device_, inode_);
  file_ = known_ ? expanded : "";
}

bool OpenFile::StillAtPath() const {
  std::uint64_t device = 0, inode = 0;
  return !known_ || (identityOf(file_, device, inode) && device == device_ && inode == inode_);
}

bool OpenFile::Same(const OpenFile& other) const {
  return !known_ || !other.known_ || (device_ == other.device_ && inode_ == other.inode_);
}

HVSearch::HVSearch(OQQuilloSession& session, const std::string& server, const std::string& path,
                   const std::string& formula, std::uint16_t classMask)
    : session_(session),
      path_(path),
      server_(server.empty() ? "local" : server),
      formula_(formula),
      classMask_(classMask) {
  last_.Clear();
  current_.Clear();
}

HVSearch::~HVSearch() {
  CloseDatabase();
}

void HVSearch::CloseDatabase() {
  try {
    if (database_.IsOpen()) database_.Close();
  } catch (OQSTATUS) {
  }
}

void HVSearch::RestoreSearchTime() {
  current_ = last_;
}

void HVSearch::openCurrentFile() {
  if (database_.IsOpen()) {
    if (file_.StillAtPath()) return;
    CloseDatabase();
  }
  if (!database_.IsBound())
    hvnrt_text::throwOnFailure(session_.GetDatabase(database_, OQString(path_),
                                                    OQString(server_ == "local" ? std::string() : server_)));
  hvnrt_text::throwOnFailure(database_.Open());
  OpenFile opened;
  opened.Take(database_.GetHandle());
  // Another file than the one searched before: its changes are not those of the window.
  if (!opened.Same(file_)) {
    last_.Clear();
    current_.Clear();
  }
  file_ = opened;
}

OQSTATUS HVSearch::getModifiedDocList(SearchChanges& out) {
  HV_GUARD_BEGIN
  out = SearchChanges();
  try {
    openCurrentFile();
    if (!compiled_)
      hvnrt_text::throwOnFailure(hvCompileFormulaText(formula_.c_str(), formula_.size(), compiled_.put()));
    last_ = current_;
    out.whole = !last_.IsSet();
    // The next window starts at the store's end time of this search, not at a clock reading: every change
    // committed after the search's snapshot is later than it, whatever the clocks of this process and of the
    // server holding the file say, also after one was set back. A window ending before it starts is another
    // file's: searched whole.
    TIMEDATE until{};
    const TIMEDATE from = last_.IsSet() ? last_.GetTimeDate() : TIMEDATE{};
    Found found{&out, !out.whole};
    // With a start the store hands every change since, deletion stubs and documents no longer selected
    // among them; the ids alone, from the store's item keys where they tell the selection.
    hvnrt_text::throwOnFailure(hvQSFSearch(database_.GetHandle(), compiled_.get(), nullptr, 0, classMask_,
                                           out.whole ? nullptr : &from, collect, &found, &until));
    if (!out.whole && qcTimeCompare(&until, &from) < 0) {
      out = SearchChanges();
      out.whole = true;
      found.since = false;
      hvnrt_text::throwOnFailure(hvQSFSearch(database_.GetHandle(), compiled_.get(), nullptr, 0, classMask_,
                                             nullptr, collect, &found, &until));
    }
    const std::uint64_t now = os::clock::steadyMs();
    if (out.whole) {
      out.all = out.modified;
      out.listed = true;
      listedAt_ = now;
    } else if (now - listedAt_ >= kListingIntervalMs) {
      hvnrt_text::throwOnFailure(hvQSFSearch(database_.GetHandle(), compiled_.get(), nullptr, 0, classMask_,
                                             nullptr, collectSelected, &out.all, nullptr));
      out.listed = true;
      listedAt_ = now;
    }
    hvnrt_text::throwOnFailure(current_.SetTimeDate(until));
  } catch (OQSTATUS status) {
    CloseDatabase();
    out = SearchChanges();
    return status;
  }
  return 0;
  HV_GUARD_END_AS("hvsearch")
}

}  // namespace hvinfo
