// hvOQString: a platform string that also hands out its text in the native character set.
#pragma once
#include <quillo/ocppq801.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hvnrt/export.h"

class HVNRT_API hvOQString : public OQString {
 public:
  hvOQString();
  hvOQString(const OQString& s);
  hvOQString(const char* text);
  hvOQString(const char* text, std::uint32_t length);
  hvOQString(std::uint32_t number);
  hvOQString(const OQTextElement& e);
  hvOQString(const hvOQString& other);
  hvOQString& operator=(const hvOQString& other);
  ~hvOQString() override;

  // The text in the native set; valid until the next call or the string's end.
  const char* GetBuf();
  const char* GetTextPtr();

 private:
  std::unique_ptr<char[]> m_pHeap;  // for native texts beyond the internal buffer
  std::size_t m_heapSize = 0;
  char m_buf[4096];
};
