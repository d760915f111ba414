// Object descriptors as a reader of a note finds them: the value of an object item after its type word.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>

namespace qtest {

// The descriptor of the first item of that name; the status of the note open or of the item (515 when the
// note lacks it).
inline QSTATUS objectDescriptor(QDBHANDLE db, QNOTEID id, const char* item, QOBJDESC& out) {
  QNOTEHANDLE n = 0;
  QSTATUS st = QSFNoteOpen(db, id, 0, &n);
  if (st) return st;
  QBLOCKID value{};
  uint16_t type = 0;
  uint32_t len = 0;
  st = QSFItemInfo(n, item, 0xFFFF, nullptr, &type, &value, &len);
  if (st == 0) {
    EXPECT_EQ(type, QTYPE_OBJECT);
    EXPECT_GE(len, 2u + qcStoredLayoutSize(QLAYOUT_OBJDESC));
    auto p = static_cast<const uint8_t*>(qcMemLock(value.pool)) + value.offset;
    EXPECT_EQ(p[0] | (p[1] << 8), QTYPE_OBJECT) << "the value starts with its type word";
    qcStoredLayoutRead(QLAYOUT_OBJDESC, p + 2, &out);
    qcMemUnlock(value.pool);
  }
  QSFnoteClose(n);
  return st;
}

}  // namespace qtest
