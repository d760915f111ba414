// The File trigger.
#include "evaluators/filetrigger.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>

#include "agent.h"
#include "evalutil.h"
#include "hvnrt/hvlib.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"

namespace {
// Evaluates a File trigger against the file's status: its size, its modification time, or whether
// it is there. EvaluateFileTrigger picks the test by WatchType, parses the configured limits first
// and gives up as false when one is invalid. The size and date checks leave the value they found
// as text in fieldWork. StoreFileReference later copies that text into FieldValue, so it has to
// run after an evaluation.
bool fileStatus(const char* path, struct stat& info) {
  return ::stat(path, &info) == 0;
}

std::string removeCharacter(const char* text, char ch) {
  std::string out;
  // Stops at 499 characters; "1,500" becomes "1500".
  for (const char* p = text; *p && out.size() < 499; ++p)
    if (*p != ch) out += *p;
  return out;
}

// The modification time of a file as a platform time, with the daylight saving time of that moment.
bool fileTime(const struct stat& info, TIMEDATE* out) {
  const std::int64_t seconds = info.st_mtime;
  TIMEDATE t{};
  ConvertTimeTToQuilloTime(&seconds, &t);
  // A zero time means the conversion failed; out is then left untouched.
  if (t.lo == 0 && t.hi == 0) return false;
  *out = t;
  return true;
}

int CheckFileSize(trigger_info* t, double value, double low, double high) {
  FILE_TRIGGER_INFO& f = t->condition.file;
  struct stat info {};
  // A file whose status cannot be read counts as 0 bytes and is still compared, whereas
  // CheckFileDate answers false for it.
  const double size = fileStatus(f.filePath, info) ? static_cast<double>(info.st_size) : 0.0;
  if (f.condition == HV_COND_RANGE) {
    os::text::copyTo(f.fieldWork, formatText("%.1f", BytesToUnits(size, f.BetweenUnits)));
    // The size was just written in BetweenUnits, so the unit beside it has to follow.
    os::text::copyTo(f.ValueUnits, f.BetweenUnits);
  } else {
    os::text::copyTo(f.fieldWork, formatText("%.1f", BytesToUnits(size, f.ValueUnits)));
  }
  // Relies on the condition codes running without a gap from HV_COND_EQUAL to HV_COND_RANGE.
  if (f.condition < HV_COND_EQUAL || f.condition > HV_COND_RANGE) {
    f.fieldWork[0] = 0;
    return 0;
  }
  // Compares bytes with bytes: the limits were converted by ParseFileSize, and the text rounded to
  // one decimal plays no part.
  return compareNumber(f.condition, size, value, low, high, true) ? 1 : 0;
}

int CheckFileDate(trigger_info* t, const TIMEDATE& value, const TIMEDATE& high) {
  FILE_TRIGGER_INFO& f = t->condition.file;
  struct stat info {};
  TIMEDATE modified{};
  if (!fileStatus(f.filePath, info) || !fileTime(info, &modified)) return 0;
  const std::string text = timeText(modified).substr(0, 80);
  bool hit = false;
  const int order = qcTimeCompare(&modified, &value);
  switch (f.condition) {
    case HV_COND_EQUAL:
      hit = order == 0;
      break;
    case HV_COND_NOT_EQUAL:
      hit = order != 0;
      break;
    case HV_COND_GREATER:
      hit = order > 0;
      break;
    case HV_COND_LESS:
      hit = order < 0;
      break;
    case HV_COND_RANGE:
      // Both ends are excluded: for 10:00 to 12:00 a file stamped exactly 10:00 or 12:00 is no
      // hit. Here value carries the lower limit.
      hit = order > 0 && qcTimeCompare(&modified, &high) < 0;
      break;
    default:
      break;
  }
  // Written on a hit only, so a miss leaves the earlier text in place.
  if (hit) os::text::copyTo(f.fieldWork, text);
  return hit ? 1 : 0;
}
}  // namespace

int ParseFileSize(const char* text, double* value, const trigger_info* t, const char* units) {
  HV_GUARD_BEGIN
  const std::string digits = removeCharacter(text ? text : "", ',');
  // Only digits and points pass once the commas are gone, so a sign, a blank or an exponent makes
  // the value invalid.
  for (char ch : digits) {
    if (!std::isdigit(static_cast<unsigned char>(ch)) && ch != '.') {
      logAgent(formatText("Halvern Monitor : ERROR - Invalid size value \"%s\"in File Trigger %s", text,
                          t->basic.Description));
      return 0;
    }
  }
  *value = SizeToBytes(leadingNumber(digits.c_str()), units);
  return 1;
  HV_GUARD_END_AS("filewtch")
}

int ParseFileDate(const char* text, TIMEDATE* value, const trigger_info* t) {
  if (ConvertStringToQuilloTime(text, value) != 0) {
    logAgent(formatText("Halvern Monitor : ERROR - Invalid Date and Time value\"%s\" in File Trigger %s.",
                        text, t->basic.Description));
    return 0;
  }
  return 1;
}

int EvaluateFileTrigger(trigger_info* t) {
  HV_GUARD_BEGIN
  FILE_TRIGGER_INFO& f = t->condition.file;
  struct stat info {};
  switch (f.WatchType) {
    case 1: {
      double value = 0, low = 0, high = 0;
      if (f.condition == HV_COND_RANGE) {
        // The two limits may carry different units; both become bytes before they are compared.
        if (!ParseFileSize(f.from, &low, t, f.BetweenUnits) || !ParseFileSize(f.to, &high, t, f.AndUnits))
          return 0;
      } else if (!ParseFileSize(f.FieldValue, &value, t, f.ValueUnits)) {
        return 0;
      }
      return CheckFileSize(t, value, low, high);
    }
    case 2:
      return fileStatus(f.filePath, info) ? 1 : 0;
    case 3:
      // Any failure of stat counts as absence, including a directory that may not be searched.
      return fileStatus(f.filePath, info) ? 0 : 1;
    case 0: {
      // For a range, value takes the "from" time; high stays zero otherwise and is not read.
      TIMEDATE value{}, high{};
      if (f.condition == HV_COND_RANGE) {
        if (!ParseFileDate(f.from, &value, t) || !ParseFileDate(f.to, &high, t)) return 0;
      } else if (!ParseFileDate(f.FieldValue, &value, t)) {
        return 0;
      }
      return CheckFileDate(t, value, high);
    }
    default:
      return 0;
  }
  HV_GUARD_END
}

void StoreFileReference(trigger_info* t) {
  HV_GUARD_BEGIN
  FILE_TRIGGER_INFO& f = t->condition.file;
  // Moving the reference keeps a date trigger from firing again for the same change. With "later
  // than 10:00" and a file of 11:00 the reference becomes 11:00, and the next comparison waits for
  // a newer file.
  os::text::copyTo(f.FieldValue, f.fieldWork);
  // Without a variable name the new reference is held in the trigger alone, and this is logged.
  if (f.fieldValueVariable[0])
    SetParamString(f.fieldValueVariable, f.fieldWork, "User");
  else
    logAgent("Halvern Monitor : ERROR - Could not update value for file trigger.", "#10000");
  HV_GUARD_END
}
