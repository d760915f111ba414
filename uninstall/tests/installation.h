// A fixture installation in a test's machine root: the setup record of one partition ("" unpartitioned) with
// the given components set to 1 and "Installed" their weights, directories and files under the root, a
// settings file with the suite's tasks and extensions. The program directory is shared by every partition.
// writeSetupRecord alone writes the record of an installation whose files the test makes itself.
#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/hive.h"

inline constexpr const char* kSuiteKey = "Software\\Tarnwell\\Halvern";

inline std::string at(const std::string& root, const std::string& sub) {
  return root + "/" + sub;
}

inline void touchFile(const std::string& p) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << "x";
}

// Where one installation lives, as its setup record names it.
struct SetupPaths {
  std::string program, database, data, quilloProgram, settingsFile, folder, server;
};

// The setup record of one partition ("" unpartitioned): the given components set to 1, "Installed" their
// weights, the paths, and the server's name; false when the hive cannot be written.
inline bool writeSetupRecord(const std::string& partition, const std::vector<std::string>& components,
                             const SetupPaths& p) {
  static const std::map<std::string, int> weights = {{"Monitor", 1},
                                                     {"Analyzer Server", 2},
                                                     {"Tracer Server", 4},
                                                     {"Performance Manager Server", 8},
                                                     {"Advanced Lookout Server", 16}};
  const std::string key = std::string(kSuiteKey) + (partition.empty() ? "" : "\\Partition " + partition);
  int installed = 0;
  for (const auto& c : components) {
    if (!hvtest::writeHiveNumber(key + "\\Setup\\Setup", c, 1)) return false;
    if (auto it = weights.find(c); it != weights.end()) installed += it->second;
  }
  hvtest::writeHiveNumber(key + "\\Setup\\Setup", "Installed", static_cast<std::uint32_t>(installed));
  for (auto [value, text] :
       std::vector<std::pair<const char*, std::string>>{{"Program Directory", p.program},
                                                        {"Database Directory", p.database},
                                                        {"Quillo Data Directory", p.data},
                                                        {"Quillo Directory", p.quilloProgram},
                                                        {"Quillo.ini", p.settingsFile},
                                                        {"Folder Location", p.folder}})
    hvtest::writeHiveText(key + "\\Setup\\Setup", value, text);
  return hvtest::writeHiveText(key + "\\Brevant\\Quillo", "Server Name", p.server);
}

// False when the hive cannot be written; programNative is where a Windows-style programDir lands.
inline bool writeInstallation(const std::string& root, const std::string& partition,
                              const std::vector<std::string>& components, const std::string& programDir = "",
                              const std::string& programNative = "") {
  const std::string key = std::string(kSuiteKey) + (partition.empty() ? "" : "\\Partition " + partition);
  const std::string n = partition.empty() ? "0" : partition;
  const std::string program = programDir.empty() ? at(root, "opt/Tarnwell/Halvern") : programDir;
  const std::string data = at(root, "data" + n), db = data + "/halvern";
  if (!writeSetupRecord(partition, components,
                        {program, db, data, at(root, "qprog"), data + "/quillo.ini",
                         at(root, "desktop/Start Menu/Programs/Halvern"), "Alpha" + n}))
    return false;
  hvtest::writeHiveText(key + "\\Monitor\\Mail", "Mail Database", db + "/hvmail.box");
  hvtest::writeHiveText(key + "\\Analyzer\\Mail", "Mail Database", db + "/hvmail.box");
  hvtest::createHiveKey(key + "\\Monitor\\HVAGENT");
  hvtest::createHiveKey(key + "\\Monitor\\Paging");
  hvtest::createHiveKey(key + "\\Monitor\\HVAZL");
  hvtest::createHiveKey(std::string(kSuiteKey) + "\\Alpha" + n);
  for (const char* f : {"Monitor/hvcrdet.exe", "Monitor/hvstart.exe", "Mcg/hvmcg.exe", "Common/nhvapimn.dll",
                        "Logs/hvagent.log", "Analyzer/azreadme.txt"})
    touchFile((programNative.empty() ? program : programNative) + "/" + f);
  for (const char* f : {"hvcmd.qsf", "hvparam.qsf", "analyzer.qsf", "hvreport.qsf", "hvazl.qsf", "hvmail.box",
                        "hvpmstat.qsf", "hvcmd.qsf.bak1"})
    touchFile(db + "/" + f);
  for (const char* f : {"hvstats.qsf", "hvmon.qtf"}) touchFile(data + "/" + f);
  std::ofstream(data + "/quillo.ini")
      << "[Quillo]\nSERVERTASKS=Replica,Router,HVAGENT,HVAZL,HVINFO,HVSTATG\n"
      << "EXTMGR_ADDINS=NHVAPIMN,NEXTPATH\n$HVCommandDb=hvcmd.qsf\n"
      << "ServerTasksAt1=Catalog\nServerTasksAt2=Updall\nServerTasksAt3=Analyzer\n";
  return true;
}
