// The server's name, the platform's build number (read once per process) and its data directory.
#include "hvnrt/hvserverinfo.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvsrvlog.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"

namespace {
constexpr std::uint16_t kDefaultBuild = 147;

// Starts at the default, so a failed read needs no store of its own: the callers then get 147.
std::atomic<std::uint16_t> g_build{kDefaultBuild};
std::once_flag g_buildOnce;
}  // namespace

// Returns 0, or the QERR code of a failed user-info call, in which case out is left untouched. The
// name is read in full and then abbreviated into out, which must have room for 256 bytes.
HVNRT_C int GetServerName(char* out) {
  HV_GUARD_BEGIN
  char name[256] = {};
  std::uint32_t extra = 0;
  QSTATUS st = hvSECKFMUserInfo(SECKFM_USERINFO_NAME, name, &extra);
  if (st) return QERR(st);
  if (out) out[0] = 0;
  hvDNAbbreviate(0, nullptr, name, out, 256, nullptr);
  return 0;
  HV_GUARD_END
}

// The first caller runs the read while concurrent callers wait in call_once. The lambda returns
// normally on a failure too, so the default then stays for the life of the process and the message
// is logged once.
HVNRT_C std::uint16_t HVGetQuilloVersion(void) {
  HV_GUARD_BEGIN
  std::call_once(g_buildOnce, [] {
    QDBHANDLE h = 0;
    QSTATUS st = hvQSFDbOpen("", &h);
    if (st) {
      LogQsfMessage(3, "Could not retrieve server version, defaulting to v4.6", "", st);
      return;
    }
    std::uint16_t build = 0;
    // The status is kept across the close, so the handle is released on success and failure alike
    // before st is judged.
    st = qcDbBuildNumber(h, &build);
    QSFDbClose(h);
    if (st) {
      LogQsfMessage(1, "Could not retrieve server version, defaulting to v4.6", "", st);
      return;
    }
    g_build = build;
  });
  return g_build.load();
  HV_GUARD_END
}

// Unlike HVGetQuilloVersion this opens a database on each call, keeps nothing and answers 0 rather
// than a default on failure. A nonzero flag takes precedence, and path is then ignored.
HVNRT_C std::uint16_t hvlibGetQuilloVersion(int flag, const char* path) {
  HV_GUARD_BEGIN
  if (!flag && !path) return 0;
  QDBHANDLE h = 0;
  if (hvQSFDbOpen(flag ? "" : path, &h)) return 0;
  std::uint16_t build = 0;
  QSTATUS st = qcDbBuildNumber(h, &build);
  QSFDbClose(h);
  return st ? 0 : build;
  HV_GUARD_END
}

HVNRT_C int hvlibGetQuilloDataDir(char* out) {
  HV_GUARD_BEGIN
  return hvOSGetEnvironmentString("Directory", out, 256);
  HV_GUARD_END
}
