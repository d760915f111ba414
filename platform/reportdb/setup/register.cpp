// The driver and its data source in the machine root's ODBC files, and where the driver keeps a database.
#include <string>

#include "os/env.h"
#include "os/ini.h"
#include "os/root.h"
#include "os/text.h"
#include "reportdb/reportdb.h"

namespace reportdb {
namespace {
// Writes the ODBC registration of the driver and works out the paths of its library and databases,
// all beneath what os::root gives. The driver name is the section title in odbcinst.ini and the
// Driver value in odbc.ini, which is how the two entries find each other.
constexpr const char* kDriver = "Halvern Report Database";
}

std::string driverPath() {
  return os::root::libDir() + "/libreportdb.so";
}

std::string databaseFile(std::string_view database) {
  return os::root::dir("sql") + "/" + os::text::asciiLower(database) + ".db";
}

unsigned registerDataSource(std::string_view dataSource) {
  const std::string root = os::root::path();
  const std::string driver = driverPath();
  // Each write returns its code, and the first one that isn't zero ends the registration, leaving
  // the earlier entries written.
  if (auto r = os::ini::writeString(root + "/odbcinst.ini", kDriver, "Driver", driver.c_str())) return r;
  if (auto r = os::ini::writeString(root + "/odbcinst.ini", kDriver, "Description", "reporting database"))
    return r;
  const std::string file = root + "/odbc.ini";
  if (auto r = os::ini::writeString(file, dataSource, "Driver", kDriver)) return r;
  return os::ini::writeString(file, dataSource, "Description", "the suite's reporting database");
}

void pointDriverManagerAtRoot() {
  // Each variable is tested separately, so one the caller has already set keeps its value.
  if (!os::env::get("ODBCSYSINI")) os::env::set("ODBCSYSINI", os::root::path());
  if (!os::env::get("ODBCINI")) os::env::set("ODBCINI", os::root::path() + "/odbc.ini");
}
}  // namespace reportdb
