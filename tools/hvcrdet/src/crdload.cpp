// The load adjustment of the crash detector's allowance.
#include "crdload.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "hvnrt/hvquillo.h"
#include "os/text.h"

namespace {
QSTATUS collect(void* ctx, const char* facility, const char* name, std::uint16_t type, const void* value) {
  auto& load = *static_cast<ServerLoad*>(ctx);
  char shownName[100] = "", shown[100] = "";
  // The sizes passed are one short of the zeroed buffers, so the last byte stays zero for atoi,
  // which turns non-numeric text into 0.
  hvStatToText(facility, name, type, value, shownName, sizeof shownName - 1, shown, sizeof shown - 1);
  const int number = std::atoi(shown);
  if (os::text::asciiEqual(name ? name : "", "Trans.PerMinute.Peak")) load.peak = number;
  if (os::text::asciiEqual(name ? name : "", "Trans.PerMinute")) load.rate = number;
  return 0;
}
void traverse(const std::string& statistic, ServerLoad& load) {
  // Only the first dot splits: "Server.Trans.PerMinute" gives facility "Server" and name
  // "Trans.PerMinute", the form collect compares.
  const std::size_t dot = statistic.find('.');
  const std::string facility = statistic.substr(0, dot), name = statistic.substr(dot + 1);
  hvStatTraverse(facility.c_str(), name.c_str(), collect, &load);
}
}  // namespace

void ReadServerLoad(ServerLoad& load) {
  traverse("Server.Trans.PerMinute.Peak", load);
  traverse("Server.Trans.PerMinute", load);
}

int LoadAdjustment(int s, const ServerLoad& load) {
  if (load.peak < 100) return s;
  const int rate = std::max(load.rate, load.peak / 2);
  // Widened before multiplying so a large rate cannot overflow int. With s 60, peak 300 and rate
  // 100, rate becomes 150 and the result 90.
  const long long r = static_cast<long long>(s) * rate / 100;
  return static_cast<int>(std::clamp<long long>(r, s, 3LL * s));
}

std::uint32_t Allowance(int adjustment, int s) {
  // The 0 keeps negative inputs from wrapping to a huge unsigned wait.
  const std::uint32_t t = 1000u * static_cast<std::uint32_t>(std::max({adjustment, s, 0}));
  return t + t % 20000u;
}
