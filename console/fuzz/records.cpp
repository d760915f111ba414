// Trigger and command records as the console sends them: the first byte chooses a trigger (even) or a
// command (odd), the second the kind. A record that reads is written, read again and written again: both
// writes are the same text, and no read moves past the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "records/cmdmsg.h"
#include "hvnrt/hvtrigger.h"
#include "records/trigmsg.h"

namespace {

// Owns a zeroed trigger_info and releases it with FreeTriggerInfo on every way out of a function.
// It must not be copied, since both copies would free the same record.
struct TriggerRecord {
  TriggerRecord() : r(static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)))) {}
  ~TriggerRecord() { FreeTriggerInfo(r, 1, 0, 0); }
  trigger_info* r;
};

// A position equal to end is valid, as a read may use up all the data. Aborting is how a broken
// rule reaches the fuzzer.
void checkWithin(const char* pos, const char* begin, const char* end) {
  if (pos < begin || pos > end) std::abort();
}

void trigger(std::int16_t kind, const std::string& text) {
  TriggerRecord first;
  first.r->basic.kind = static_cast<TRIGGER_KIND>(kind);
  auto msg = hvinfo::CreateTriggerMessage(kind, first.r, nullptr);
  // A kind without a message class yields null and is skipped.
  if (!msg) return;
  const char* pos = text.data();
  const int ok = msg->Deserialize(pos, text.data() + text.size());
  // Checked before the result, because a failed read must stay within the data too.
  checkWithin(pos, text.data(), text.data() + text.size());
  if (!ok) {
    if (msg->GetErrorText() != "Error reading parameter.") std::abort();
    return;
  }
  std::string written;
  msg->Serialize(written);
  TriggerRecord second;
  second.r->basic.kind = static_cast<TRIGGER_KIND>(kind);
  auto again = hvinfo::CreateTriggerMessage(kind, second.r, nullptr);
  // Serialize puts a leading field before the first 0x1d that Deserialize does not take, so it is
  // cut off. Without a separator, npos + 1 wraps to 0 and the whole text is kept.
  const std::string body = written.substr(written.find('\x1d') + 1);
  const char* p = body.data();
  if (!again->Deserialize(p, body.data() + body.size())) std::abort();
  std::string rewritten;
  again->Serialize(rewritten);
  if (rewritten != written) std::abort();
}

// Makes the same round trip as trigger, but a failed read is accepted without a look at its error
// text. The record is declared before the message that works on it and so outlives it.
void command(std::int16_t kind, const std::string& text) {
  auto first = std::make_unique<COMMAND_INFO>();
  first->kind = static_cast<COMMAND_KIND>(kind);
  auto msg = hvinfo::CreateCommandMessage(kind, first.get());
  if (!msg) return;
  const char* pos = text.data();
  const int ok = msg->Read(pos, text.data() + text.size());
  checkWithin(pos, text.data(), text.data() + text.size());
  if (!ok) return;
  std::string written;
  msg->Write(written);
  auto second = std::make_unique<COMMAND_INFO>();
  second->kind = first->kind;
  // The second message fills a record of its own, so a field the text does not carry cannot
  // survive from the first read.
  auto again = hvinfo::CreateCommandMessage(kind, second.get());
  const std::string body = written.substr(written.find('\x1d') + 1);
  const char* p = body.data();
  if (!again->Read(p, body.data() + body.size())) std::abort();
  std::string rewritten;
  again->Write(rewritten);
  if (rewritten != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  // The remainder keeps the kind within 0 to 23; a byte of 200 gives 8.
  const auto kind = static_cast<std::int16_t>(data[1] % 24);
  if (data[0] % 2 == 0)
    trigger(kind, text);
  else
    command(kind, text);
  return 0;
}
