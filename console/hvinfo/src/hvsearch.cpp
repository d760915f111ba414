#include "hvsearch.h"

#include <quillo/nquillo.h>
#include <quillo/qhandles.h>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"

namespace hvinfo {
namespace {
QSTATUS collectSelected(void* ctx, const QSEARCHMATCH* match, const void*) {
  if (match->flags & QMATCH_SELECTED) static_cast<std::vector<QNOTEID>*>(ctx)->push_back(match->noteId);
  return 0;
}

// The documents the formula selects: with since set, those changed since then; unset, every one. `until`
// gets the store's end time of the search.
QSTATUS searchSelected(QDBHANDLE db, QMEMHANDLE formula, const OQDatetime& since, std::vector<QNOTEID>& found,
                       TIMEDATE* until) {
  const TIMEDATE from = since.IsSet() ? since.GetTimeDate() : TIMEDATE{};
  return hvQSFSearch(db, formula, nullptr, 0, QNOTE_CLASS_DOCUMENT, since.IsSet() ? &from : nullptr,
                     collectSelected, &found, until);
}
}  // namespace

HVSearch::HVSearch(OQQuilloSession& session, const std::string& server, const std::string& path,
                   const std::string& formula)
    : session_(session), path_(path), server_(server.empty() ? "local" : server), formula_(formula) {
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

OQSTATUS HVSearch::getModifiedDocList(std::vector<QNOTEID>& modified, std::vector<QNOTEID>& all) {
  HV_GUARD_BEGIN
  modified.clear();
  all.clear();
  last_ = current_;
  fullSearch_ = last_.IsSet();
  try {
    if (!database_.IsOpen()) {
      if (!database_.IsBound())
        hvnrt_text::throwOnFailure(session_.GetDatabase(
            database_, OQString(path_), OQString(server_ == "local" ? std::string() : server_)));
      hvnrt_text::throwOnFailure(database_.Open());
    }
    QMEMHANDLE compiled = 0;
    hvnrt_text::throwOnFailure(hvCompileFormulaText(formula_.c_str(), formula_.size(), &compiled));
    const quillo::MemHandle formula(compiled);
    // The ids alone, from the store's item keys where they tell the selection: no document is bound or read.
    if (last_.IsSet()) {
      OQDatetime none;
      none.Clear();
      hvnrt_text::throwOnFailure(searchSelected(database_.GetHandle(), formula.get(), none, all, nullptr));
    }
    // The next window starts at the store's end time of this search, not at a clock reading: every change
    // committed after the search's snapshot is later than it, whatever the clocks of this process and of the
    // server holding the file say, also after one was set back.
    TIMEDATE until{};
    hvnrt_text::throwOnFailure(searchSelected(database_.GetHandle(), formula.get(), last_, modified, &until));
    hvnrt_text::throwOnFailure(current_.SetTimeDate(until));
  } catch (OQSTATUS status) {
    CloseDatabase();
    return status;
  }
  CloseDatabase();
  return 0;
  HV_GUARD_END_AS("hvsearch")
}

}  // namespace hvinfo
