// hvOQString: native text of a platform string, in an internal buffer or, for long texts, a heap buffer.
#include "hvnrt/hvlnstring.h"

#include <algorithm>
#include <cstring>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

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

hvOQString& hvOQString::operator=(const hvOQString& other) {
  if (this != &other) OQString::operator=(other);
  return *this;
}

hvOQString::~hvOQString() = default;

const char* hvOQString::GetBuf() {
  HV_GUARD_BEGIN
  std::size_t len = std::size_t(GetLength()) + 1;
  // The native form of len platform bytes (its NUL included) needs at most twice as many, capped at 65,535.
  std::size_t need = std::min(hvnrt_text::kNativePerPlatform * len, hvnrt_text::kMaxOut);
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
  std::memset(out, 0, size);
  hvnrt_text::toNative(GetText(), len - 1, out, size);
  return out;
  HV_GUARD_END
}

const char* hvOQString::GetTextPtr() {
  return GetBuf();
}
