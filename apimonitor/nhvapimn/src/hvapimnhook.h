// The hook handlers of the extension: one per hooked platform event, before and after the call, and the
// watch on database opens (record 310). Each asks the hook table whether any statistic wants the event,
// describes the call in one record and adds it to the ring; whatever happens, the call goes on (725).
#pragma once
#include <quillo/qextmgr.h>

#include <cstdint>

#include "export.h"

namespace hvapimn {
QSTATUS onDbClose(QEXTRECORD* record);         // events 1 and 2
QSTATUS onDbCreate(QEXTRECORD* record);        // 3
QSTATUS onDbDelete(QEXTRECORD* record);        // 4
QSTATUS onNoteOpen(QEXTRECORD* record);        // 5
QSTATUS onNoteClose(QEXTRECORD* record);       // 6
QSTATUS onNoteCreate(QEXTRECORD* record);      // 7
QSTATUS onNoteDelete(QEXTRECORD* record);      // 8
QSTATUS onNoteOpenByUnid(QEXTRECORD* record);  // 10
QSTATUS onFTIndex(QEXTRECORD* record);         // 12
QSTATUS onFTSearch(QEXTRECORD* record);        // 13
QSTATUS onDbCompact(QEXTRECORD* record);       // 23
QSTATUS onDbDeleteNotes(QEXTRECORD* record);   // 24
QSTATUS onHeaderOnly(QEXTRECORD* record);      // 35 and 59
QSTATUS onReplInfoGet(QEXTRECORD* record);     // 40
QSTATUS onReplInfoSet(QEXTRECORD* record);     // 41
QSTATUS onNoteUpdate(QEXTRECORD* record);      // 47
QSTATUS onDbOpen(QEXTRECORD* record);          // 63
QSTATUS onDbOpenWatch(QEXTRECORD* record);     // 63, record 310
}  // namespace hvapimn

// The item-scan callback: logs the note handle and the item's name (never its value); 0, so that the scan
// goes on.
HVAPIMN_C QSTATUS itemHandler(std::uint16_t spare, std::uint16_t flags, const char* name,
                              std::uint16_t nameLen, const void* value, std::uint32_t valueLen,
                              void* context);
