#include "hvsearch.h"

#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"

namespace hvinfo {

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
  OQSearchOptions options;
  last_ = current_;
  fullSearch_ = last_.IsSet();
  try {
    // Taken before searching, so a document changed during the search is found again by the next one; one
    // hundredth early, because "modified since" is strictly later and a write in the same hundredth as this
    // reading gets this very time. A document found twice is only stored again.
    hvnrt_text::throwOnFailure(session_.GetCurrentDatetime(current_));
    hvnrt_text::throwOnFailure(current_.AdjustTime(0, 0, 0, -1));
    if (!database_.IsOpen()) {
      if (!database_.IsBound())
        hvnrt_text::throwOnFailure(session_.GetDatabase(
            database_, OQString(path_), OQString(server_ == "local" ? std::string() : server_)));
      hvnrt_text::throwOnFailure(database_.Open());
    }
    if (last_.IsSet()) {
      OQNoteArray found;
      hvnrt_text::throwOnFailure(database_.Search(OQString(formula_), found));
      for (DWORD i = 0; i < found.GetCount(); ++i) all.push_back(found[i].GetNoteID());
      options.SetBeginDate(last_);
    }
    OQNoteArray changed;
    hvnrt_text::throwOnFailure(database_.Search(OQString(formula_), changed, &options));
    for (DWORD i = 0; i < changed.GetCount(); ++i) modified.push_back(changed[i].GetNoteID());
  } catch (OQSTATUS status) {
    CloseDatabase();
    return status;
  }
  CloseDatabase();
  return 0;
  HV_GUARD_END_AS("hvsearch")
}

}  // namespace hvinfo
