// Universal ids as text and numbers in the IEEE form.
#include "hvnrt/hvconvert.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hvrt/hvunit.h"

// Writes the four 32-bit words in decimal, joined by colons. The longest result is four times 10
// digits, three colons and the NUL, 44 bytes, so out must have room for 44.
HVNRT_C void ConvertUNIDToText(QUNID unid, char* out) {
  HV_GUARD_BEGIN
  if (!out) return;
  std::snprintf(out, 44, "%lu:%lu:%lu:%lu", static_cast<unsigned long>(unid.w[0]),
                static_cast<unsigned long>(unid.w[1]), static_cast<unsigned long>(unid.w[2]),
                static_cast<unsigned long>(unid.w[3]));
  HV_GUARD_END
}

HVNRT_C void ConvertTextToUNID(const char* text, QUNID* out) {
  HV_GUARD_BEGIN
  if (!out) return;
  unsigned long w[4] = {};
  // The text counts as an id only when all four numbers are read: "1:2:3" gives 3, so out becomes
  // the zero id instead of a partly filled one.
  if (!text || std::sscanf(text, "%lu:%lu:%lu:%lu", &w[0], &w[1], &w[2], &w[3]) != 4) {
    *out = QUNID{};
    return;
  }
  for (int i = 0; i < 4; ++i) out->w[i] = static_cast<std::uint32_t>(w[i]);
  HV_GUARD_END
}

HVNRT_C void ConvertDoubleToIEEE(const double* in, double* out) {
  HV_GUARD_BEGIN
  if (in && out) std::memcpy(out, in, sizeof *out);
  HV_GUARD_END
}

HVNRT_C void ConvertIEEEToDouble(const double* in, double* out) {
  HV_GUARD_BEGIN
  if (in && out) std::memcpy(out, in, sizeof *out);
  HV_GUARD_END
}
