// hvOQString: native text of a platform string, in an internal buffer or, for long texts, a heap buffer.
#include "hvnrt/hvlnstring.h"

#include <algorithm>
#include <cstring>

#include "hvrt/hvunit.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvlogs.h"

// The internal buffer starts as an empty C string; the native text is made only when GetBuf asks
// for it.
hvOQString::hvOQString() {
  m_buf[0] = 0;
}
hvOQString::hvOQString(const OQString& s) : OQString(s) {
  m_buf[0] = 0;
}
hvOQString::hvOQString(const char* text) : OQString(text) {
  m_buf[0] = 0;
}
hvOQString::hvOQString(const char* text, std::uint32_t length) : OQString(text, length) {
  m_buf[0] = 0;
}
hvOQString::hvOQString(std::uint32_t number) : OQString(number) {
  m_buf[0] = 0;
}
hvOQString::hvOQString(const OQTextElement& e) : OQString(e) {
  m_buf[0] = 0;
}
hvOQString::hvOQString(const hvOQString& other) : OQString(other) {
  m_buf[0] = 0;
}

// Takes over the platform text alone: a native text translated earlier stays in this object's
// buffers until the next GetBuf.
hvOQString& hvOQString::operator=(const hvOQString& other) {
  if (this != &other) OQString::operator=(other);
  return *this;
}

hvOQString::~hvOQString() = default;

// Translates anew on each call, so a returned pointer holds its text only until the next call on
// this object.
const char* hvOQString::GetBuf() {
  HV_GUARD_BEGIN
  std::size_t len = std::size_t(GetLength()) + 1;
  // Leaves two bytes for each source byte: a text of 10 gives len 11 and need 22. The cap is the
  // largest size the 16-bit argument below can carry.
  std::size_t need = std::min<std::size_t>(2 * len, 65535);
  char* out = m_buf;
  std::size_t size = sizeof m_buf;
  if (need > sizeof m_buf) {
    if (m_heapSize < need) {
      m_pHeap = std::make_unique<char[]>(need);
      m_heapSize = need;
    }
    out = m_pHeap.get();
    size = m_heapSize;
  }
  hvOSTranslate(OS_TRANSLATE_QUILLO_TO_NATIVE, GetText(),
                static_cast<std::uint16_t>(std::min<std::size_t>(len - 1, 0xFFFE)), out,
                static_cast<std::uint16_t>(std::min<std::size_t>(size, 0xFFFF)));
  return out;
  HV_GUARD_END
}

const char* hvOQString::GetTextPtr() {
  return GetBuf();
}
