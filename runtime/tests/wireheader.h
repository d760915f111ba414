// The tests' raw message header, byte by byte as it travels: any length word, version and task, the key as
// it stands on the wire; the fields between are zero.
#pragma once
#include <cstdint>
#include <string>

inline std::string wireHeader(std::uint32_t lengthWord, std::uint8_t version, std::uint8_t task,
                              std::uint16_t keyOnWire) {
  unsigned char h[14] = {};
  h[0] = static_cast<unsigned char>(lengthWord >> 24);
  h[1] = static_cast<unsigned char>(lengthWord >> 16);
  h[2] = static_cast<unsigned char>(lengthWord >> 8);
  h[3] = static_cast<unsigned char>(lengthWord);
  h[4] = version;
  h[5] = task;
  h[12] = static_cast<unsigned char>(keyOnWire >> 8);
  h[13] = static_cast<unsigned char>(keyOnWire);
  return std::string(reinterpret_cast<char*>(h), 14);
}
