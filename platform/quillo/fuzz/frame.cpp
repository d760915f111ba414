// The server's request frames: any bytes, cut into pieces of any size, put together to the frame that reading
// them whole gives, or refused alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/net.h"

using quillo::net::FrameAssembler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte is the piece size, the rest the bytes as a peer sends them.
  const std::size_t piece = 1 + data[0] % 16;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;
  FrameAssembler whole, pieces;
  const std::size_t usedWhole = whole.feed(bytes, n);
  std::size_t usedPieces = 0;
  for (std::size_t at = 0; at < n && pieces.state() != FrameAssembler::State::Done &&
                           pieces.state() != FrameAssembler::State::Bad;
       at += piece)
    usedPieces += pieces.feed(bytes + at, std::min(piece, n - at));
  if (whole.state() != pieces.state() || usedWhole != usedPieces || usedWhole > n) std::abort();
  if (whole.state() == FrameAssembler::State::Done) {
    std::vector<std::string> a, b;
    const bool splitWhole = whole.fields(a), splitPieces = pieces.fields(b);
    if (splitWhole != splitPieces) std::abort();
    if (!splitWhole) {
      // refused only for too many fields
      if (static_cast<std::size_t>(std::count(bytes + 4, bytes + usedWhole, '\x1f')) <
          quillo::net::kMaxFields)
        std::abort();
      return 0;
    }
    if (a != b || a.empty() || a.size() > quillo::net::kMaxFields) std::abort();
    std::size_t total = a.size() - 1;  // the separators
    for (const auto& f : a) total += f.size();
    if (total + 4 != usedWhole) std::abort();  // fields that are not the payload
    // the next frame starts clean
    whole.reset();
    if (!whole.empty() || whole.state() != FrameAssembler::State::Header) std::abort();
  }
  return 0;
}
