// What the statistics task's server tests share: the statistic-definition database of the suite's design
// with short cycles, and definitions of short publication intervals.
#pragma once
#include <hvnrt/hvBPMStatDef.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/fixture.h"

namespace statgtest {
// The definitions database of the suite's design with a report every 5 minutes and an update every minute.
inline std::string definitionsDesign() {
  std::ifstream in(hvtest::sourceFile("setup/designs/hvpmstat.json"));
  nlohmann::json design = nlohmann::json::parse(in);
  for (auto& doc : design["documents"])
    for (auto& item : doc["items"]) {
      if (item["name"] == "DBWriteInterval") item["value"] = {5};
      if (item["name"] == "InMemUpdateInterval") item["value"] = {1};
    }
  return design.dump();
}
// A definition published and stored every minute on every server version.
inline hvBPMStatDef definition(const std::string& name, HVBPM_STAT_TYPE type) {
  hvBPMStatDef d(name.c_str());
  d.setType(type);
  d.setPublishInterval(1);
  d.setWriteLS(1);
  d.setWriteDb(1);
  d.setKessraVersionMask(0xFFFF);
  return d;
}
}  // namespace statgtest
