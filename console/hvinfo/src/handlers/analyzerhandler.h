// The handler of task 9: the analyzer's statistic, chart and report definitions of analyzer.qsf listed,
// created, changed and deleted by the console. The tagged wire records of the three kinds are kept up to date
// by one search for the documents changed since the previous request (DefinitionListing), so a listing reads
// only what changed.
#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "handler.h"
#include "hvsearch.h"
#include "records/deflisting.h"
#include "records/reportsdb.h"
#include "records/rptconfig.h"

namespace hvinfo {

inline constexpr std::uint32_t kAnInvalid = 0x80001, kAnQuilloError = 0x80002, kAnNoCache = 0x80005;

class HVAnalyzerMessage : public HandlerCache {
 public:
  HVAnalyzerMessage(OQQuilloSession& session, handlerManager* manager);
  ~HVAnalyzerMessage() override;

  const char* GetCommandName() override;
  int Init(const char* logPath, std::uint32_t debugLevel) override;
  int CanProcess() override { return 1; }
  void dumpData() override {}
  int SetRequest(std::uint8_t formatVersion, std::uint8_t command, std::uint8_t subVersion,
                 std::uint8_t flags) override;
  int ReadRequest(const char* data, std::uint32_t length) override;
  int ProcessRequest() override;
  int serialize(std::string& reply) override;
  int EndRequest() override;

  const std::string& databasePath() const { return path_; }

  static constexpr std::uint8_t kSetDef = 0, kDelete = 1, kGetDefinitions = 2, kUnknown = 3,
                                kVersionIndex = 4, kFormat = 5;

 private:
  std::string buildDatabasePath() const;
  // db_ open; current: on the file that is at its path now.
  bool openDatabase(bool current);
  bool parseRequest();
  bool readDefinition();
  bool populateStatistic();
  bool populateChart();
  bool populateReport();
  // Each reader's failure handling around the reading of one record.
  template <typename Read>
  bool populate(Read read, const char* kindName);
  std::uint32_t checkRecord(std::list<std::string>& errors);
  std::uint32_t createDefinition(std::list<std::string>& errors);
  std::uint32_t updateDefinition(std::list<std::string>& errors);
  std::uint32_t deleteDefinition(std::list<std::string>& errors);
  // Brings the records up to date; changed_ gets what changed since the previous request.
  std::uint32_t refreshListing(std::list<std::string>& errors);
  void buildReply(std::string& reply);
  void freeRecords();

  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  QNOTEID requestId_ = 0;
  std::string path_;
  std::array<std::vector<QNOTEID>, 3> changed_;
  int kind_ = 3;
  std::unique_ptr<DefinitionListing> listing_;
  std::unique_ptr<CIReportsDb> db_;
  OpenFile dbFile_;  // the file db_ has open
  std::unique_ptr<RptStatistic> statistic_;
  std::unique_ptr<RptChart> chart_;
  std::unique_ptr<RptReport> report_;
  std::unique_ptr<ReportCaches> caches_;
};

}  // namespace hvinfo
