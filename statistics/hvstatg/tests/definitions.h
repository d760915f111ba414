// Statistic definitions as the statistics tests hand them to the application.
#pragma once
#include <hvnrt/hvBPMStatDef.h>

#include <cstdint>
#include <string>

namespace statstest {
// A definition of that note id, published and stored every `minutes` on every server version.
inline hvBPMStatDef definition(const std::string& name, HVBPM_STAT_TYPE type, std::uint32_t noteId,
                               std::int32_t minutes = 5) {
  hvBPMStatDef d(name.c_str());
  d.setType(type);
  d.setPublishInterval(minutes);
  d.setWriteLS(1);
  d.setWriteDb(1);
  d.setKessraVersionMask(0xFFFF);
  d.setNoteID(noteId);
  return d;
}
}  // namespace statstest
