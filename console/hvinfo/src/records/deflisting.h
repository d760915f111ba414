// The analyzer's definitions of analyzer.qsf as the console lists them: each kind's entries of its view as
// rows, the tagged wire record of each, and the indexes by which a chart finds its statistics (by title) and
// a report its charts (by name), the first in note id order as a reading of every definition finds them.
// One search of the changes since the previous refresh keeps them current: a changed document's row is made
// from its own items and its record written again, with the records of the charts and reports whose
// references it changed. The views are read whole at the first refresh, on another file at the path, after
// a view's design changed, when a view's entries are not the documents' own items, and when a change cannot
// be followed; the records of charts and reports are written again when the day changes.
#pragma once
#include <quillo/ocppq801.h>
#include <quillo/qhandles.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hvsearch.h"
#include "records/reportsdb.h"

namespace hvinfo {

// The selection formula of each kind: 0 statistics, 1 charts, 2 reports.
extern const char* const kAnalyzerFormulas[3];

class DefinitionListing {
 public:
  DefinitionListing(OQQuilloSession& session, const std::string& path);
  DefinitionListing(const DefinitionListing&) = delete;
  DefinitionListing& operator=(const DefinitionListing&) = delete;

  // Brings the records up to date. changed: per kind, the documents that kind lists now and that changed
  // since the previous refresh (every one at a whole reading), in the order of their changes. 0, or the
  // status that stopped the search or the reading: the records stay as they were and the next refresh covers
  // the same period again.
  OQSTATUS Refresh(std::array<std::vector<QNOTEID>, 3>& changed);
  // Appends the records of the kinds in order, each kind's in note id order, 0x1C between two.
  void Join(std::string& out) const;
  // Appends the record of that document of a kind; false when there is none.
  bool Record(int kind, QNOTEID id, std::string& out) const;

 private:
  using Ids = std::set<QNOTEID>;
  // A kind's records in note id order, kept as the one text a listing sends (0x1C between two), so that a
  // listing copies it whole and a changed record is replaced in place.
  class Records {
   public:
    bool has(QNOTEID id) const;
    bool find(QNOTEID id, std::string& out) const;
    void set(QNOTEID id, const std::string& record);
    void erase(QNOTEID id);
    const std::string& text() const { return text_; }

   private:
    std::size_t index(QNOTEID id) const;
    std::size_t end(std::size_t i) const;
    std::vector<QNOTEID> ids_;
    std::vector<std::size_t> starts_;
    std::string text_;
  };
  struct Kind {
    DefinitionView design;
    std::map<QNOTEID, DefinitionRow> rows;
    Records records;
  };

  // The views read whole and every record written; throws the platform's status.
  void reload();
  // Follows the changes found; false when a change cannot be followed exactly. Throws the platform's status.
  bool patch(const SearchChanges& found, std::array<std::vector<QNOTEID>, 3>& changed);
  bool patchable() const;
  // The document's row in each kind that selects it now, none in the others.
  void readDocument(QNOTEID id, std::set<std::pair<int, QNOTEID>>& touched);
  // Enters the row in the indexes; touch: what refers to its title or name is written again.
  void index(int kind, const DefinitionRow& row, bool touch = true);
  void removeRow(int kind, QNOTEID id, bool touch = true, bool keepRecord = false);
  void insertRow(int kind, DefinitionRow row);
  // The records of what changed, and of the charts and reports that refer to the titles and names touched.
  void rewrite(const std::set<std::pair<int, QNOTEID>>& touched);
  void writeRecord(int kind, QNOTEID id);
  RptStatistic statisticTitled(const std::string& title) const;
  RptChart chartNamed(const std::string& name) const;
  // What a row refers to: a chart's statistic titles, a report's chart names.
  static std::vector<std::string> referencesOf(int kind, const DefinitionRow& row);
  // The text a row is found by: a statistic's title, a chart's name.
  static std::string keyOf(int kind, const DefinitionRow& row);

  OQQuilloSession& session_;
  HVSearch search_;
  std::array<quillo::MemHandle, 3> formulas_;
  std::array<Kind, 3> kinds_;
  // Statistics by title and charts by name; charts by the titles they use, reports by the chart names.
  std::unordered_map<std::string, Ids> keys_[2], users_[2];
  std::set<std::string> touchedKeys_[2];
  // Statistics by the view's key column where it is not their title column (read whole every time then).
  std::unordered_map<std::string, QNOTEID> titleColumn_;
  OQDatetime today_;  // the day the records of charts and reports were written for
  bool loaded_ = false;
};

}  // namespace hvinfo
