// Console logins: a user's person document found by name and its stored password digest compared with the
// caller's, first in an address book and, for passwords kept in the more secure format, in the console
// database. No password or digest is logged, printed, kept or put into an error text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hvnrt/hvtext.h"
#include "hvnrt/hvuser.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"

using hvnrt_text::nativeOf;
using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;

namespace {
constexpr std::size_t kDigits = 2 * HV_DIGEST_BYTES;

// The person document the search settled on, and which of its name items count for the name list.
struct Person {
  OQDocument doc;
  bool found = false;
  bool hasShortName = false;
  bool hasFullName = false;
};

// HTTPPassword without its enclosing characters, whole; false when there is none.
bool storedDigest(OQDocument& doc, std::string& out) {
  if (!doc.HasItem(OQString("HTTPPassword"))) return false;
  OQString text;
  throwOnFailure(doc.GetItemText(OQString("HTTPPassword"), text));
  std::string native = nativeOf(text);
  if (native.size() < 2) return false;
  out = native.substr(1, native.size() - 2);
  return true;
}

unsigned char upperAscii(unsigned char c) {
  unsigned lower = static_cast<unsigned>(c - 'a') <= static_cast<unsigned>('z' - 'a') ? 1u : 0u;
  return static_cast<unsigned char>(c - (lower << 5));
}

// The whole stored digest against the caller's, both exactly 96 digits, letter case ignored; every digit is
// compared, so the time taken tells nothing about where they differ.
bool digestMatches(const std::string& stored, const char* given) {
  if (!given || stored.size() != kDigits || strnlen(given, kDigits + 1) != kDigits) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < kDigits; ++i)
    diff |= static_cast<unsigned>(upperAscii(static_cast<unsigned char>(stored[i])) ^
                                  upperAscii(static_cast<unsigned char>(given[i])));
  return diff == 0;
}

// Whether a text item's values include the name, as the platform compares name forms.
bool itemIncludes(OQDocument& doc, const char* item, const OQString& name) {
  OQItem it;
  throwOnFailure(doc.GetItem(OQString(item), it));
  OQText values;
  throwOnFailure(it.GetValue(values));
  return values.FindEntry(name) == 0;
}

// Tests one name item; a platform failure while testing counts as no match.
bool testName(OQDocument& doc, const char* item, const OQString& name) {
  try {
    return itemIncludes(doc, item, name);
  } catch (OQSTATUS) {
    return false;
  }
}

// The entries "$VIMPeople" found, in order, until one's document lists the name as a short or full name.
void searchFound(OQVFNavigator& found, DWORD count, const OQString& name, Person& person) {
  for (DWORD i = 0; i < count; ++i) {
    try {
      OQVFEntry entry;
      throwOnFailure(found.GetEntry(i, entry));
      throwOnFailure(entry.GetDocument(person.doc));
      throwOnFailure(person.doc.Open());
    } catch (OQSTATUS) {
      continue;  // an entry that cannot be read is skipped
    }
    person.hasShortName = person.doc.HasItem(OQString("ShortName"));
    person.hasFullName = person.doc.HasItem(OQString("FullName"));
    bool match = person.hasShortName && testName(person.doc, "ShortName", name);
    if (!match && person.hasFullName) match = testName(person.doc, "FullName", name);
    if (match) {
      person.found = true;
      return;
    }
    person.doc.Close();
  }
  person.hasShortName = person.hasFullName = false;
}

// The values of a column; one that holds no text is passed over.
bool textValues(const OQItem& column, OQText& out) {
  try {
    return column.GetValue(out) == 0;
  } catch (OQSTATUS) {
    return false;
  }
}

// Every entry of "$People" from the first, until one whose full names (column 1) include the name.
void walkPeople(OQDatabase& db, OQViewFolder& people, const OQString& name, Person& person) {
  throwOnFailure(db.GetViewFolder(OQString("$People"), people));
  throwOnFailure(people.Open());
  DWORD n = people.GetEntryCount();
  for (DWORD i = 0; i < n; ++i) {
    OQVFEntry entry;
    throwOnFailure(people.GetEntry(i, entry));
    if (!entry.IsMainTopic()) continue;
    OQItem column;
    throwOnFailure(entry.GetColumnItem(1, column));
    OQText values;
    if (!textValues(column, values) || values.GetCount() == 0) continue;
    if (values.FindEntry(name) != 0) continue;
    throwOnFailure(entry.GetDocument(person.doc));
    throwOnFailure(person.doc.Open());
    person.found = true;
    return;
  }
}

void appendValues(OQDocument& doc, const char* item, std::vector<std::string>& out) {
  OQItem it;
  throwOnFailure(doc.GetItem(OQString(item), it));
  OQText values;
  throwOnFailure(it.GetValue(values));
  for (DWORD i = 0; i < values.GetCount(); ++i) {
    OQString value;
    throwOnFailure(values.GetEntry(i, value));
    out.push_back(nativeOf(value));
  }
}

// $SecurePassword's first value read as a number is 1; a failure to read it counts as no such item.
bool moreSecureFormat(OQDocument& doc) {
  try {
    if (!doc.HasItem(OQString("$SecurePassword"))) return false;
    OQItem it;
    throwOnFailure(doc.GetItem(OQString("$SecurePassword"), it));
    if (it.GetType() == QTYPE_NUMBER || it.GetType() == QTYPE_NUMBER_RANGE) {
      double number = 0;
      return it.GetNumber(number, 0) == 0 && number == 1;
    }
    OQString first;
    throwOnFailure(it.GetFirstText(first));
    return std::strtol(first.GetText(), nullptr, 10) == 1;
  } catch (OQSTATUS) {
    return false;
  }
}

std::string databasePath(const OQDatabase& db) {
  try {
    OQString path;
    if (db.GetFilepath(path) != 0) return {};
    return nativeOf(path);
  } catch (OQSTATUS) {
    return {};
  }
}

// The reason a check failed; consolePass non-zero marks the pass over the console database.
std::string failureText(bool found, bool moreSecure, std::int32_t& consolePass) {
  if (!found)
    return consolePass ? "Error: User is using \"More Secure Internet Password Format.\"  Please add user "
                         "entry to Halvern Console database."
                       : "Error: User Name not found in the Name and Address Book.";
  if (consolePass) return "Error: Invalid Password (check user doc in the Halvern Console database).";
  if (moreSecure) {
    consolePass = 1;
    return "Error: Halvern Logic error!";
  }
  return "Error: Invalid Password (check user doc in the Name and Address Book).";
}

std::int32_t hvVerifyUserInDatabase(OQQuilloSession& session, OQDatabase& db, const std::string& user,
                                    const char* digest, std::vector<std::string>& names, std::string& error,
                                    std::int32_t& consolePass) {
  bool verified = false;
  Person person;
  OQViewFolder vim, people;
  try {
    OQString given = platformOf(user), abbreviated;
    throwOnFailure(session.AbbreviateName(given, abbreviated));
    if (!db.IsOpen()) throwOnFailure(db.Open());
    throwOnFailure(db.GetViewFolder(OQString("$VIMPeople"), vim));
    throwOnFailure(vim.Open());
    OQVFEntry first;
    DWORD count = 0;
    OQVFNavigator found;
    throwOnFailure(vim.Find(abbreviated, first, count, found));
    try {
      if (count > 0)
        searchFound(found, count, given, person);
      else
        walkPeople(db, people, given, person);
    } catch (OQSTATUS) {
      // the search ends with what it matched so far
    }
    bool moreSecure = false;
    if (person.found) {
      std::string stored;
      if (storedDigest(person.doc, stored) && !stored.empty() && digestMatches(stored, digest)) {
        std::vector<std::string> forms{user};
        if (person.hasShortName) appendValues(person.doc, "ShortName", forms);
        if (person.hasFullName) appendValues(person.doc, "FullName", forms);
        names.insert(names.end(), forms.begin(), forms.end());
        verified = true;
      } else {
        moreSecure = moreSecureFormat(person.doc);
      }
    }
    if (!verified) error = failureText(person.found, moreSecure, consolePass);
  } catch (OQSTATUS status) {
    verified = false;
    error = "Quillo exception caught in hvGetUserNameVector(" + databasePath(db) +
            "): " + hvnrt_text::statusText(status);
  } catch (...) {
    verified = false;
    error = "Exception in hvGetUserNameVector.";
  }
  HV_GUARD_BEGIN
  if (person.doc.IsOpen()) person.doc.Close();
  if (people.IsOpen()) people.Close();
  if (vim.IsOpen()) vim.Close();
  if (db.IsOpen()) db.Close();
  HV_GUARD_END
  return verified ? 1 : 0;
}

// The console database: the directory and file name of the Brevant settings, "halvern" and "console.qsf"
// when unset, joined with the native separator (database paths take either).
std::string consoleDatabasePath() {
  char directory[256] = "", file[256] = "";
  if (!GetParamStringEx("Database Directory", directory, "Database Directory", HV_COMPONENT_BREVANT))
    std::snprintf(directory, sizeof directory, "%s", "halvern");
  if (!GetParamStringEx("Console Database", file, "Database Directory", HV_COMPONENT_BREVANT))
    std::snprintf(file, sizeof file, "%s", "console.qsf");
  directory[sizeof directory - 1] = file[sizeof file - 1] = 0;
  return std::string(directory) + "/" + file;
}
}  // namespace

HVNRT_API std::int32_t hvGetUserNameVectorWithSession(OQDatabase addressBook, std::string& user,
                                                      const char* digest, std::vector<std::string>& names,
                                                      std::string& error, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  std::int32_t consolePass = 0;
  std::int32_t result = hvVerifyUserInDatabase(session, addressBook, user, digest, names, error, consolePass);
  if (result == 0 && consolePass != 0) {
    OQDatabase console;
    throwOnFailure(session.GetDatabase(console, platformOf(consoleDatabasePath()), OQString("")));
    result = hvVerifyUserInDatabase(session, console, user, digest, names, error, consolePass);
  }
  return result;
  HV_GUARD_END
}

HVNRT_C void hvConvertIntToHex(unsigned char value, char* out) {
  HV_GUARD_BEGIN
  if (!out) return;
  std::snprintf(out, 3, "%02X", static_cast<unsigned>(value));
  HV_GUARD_END
}

HVNRT_C void hvGetHexStringFromByteArray(const unsigned char* bytes, char* out) {
  HV_GUARD_BEGIN
  if (!out) return;
  out[0] = 0;
  if (!bytes) return;
  for (std::size_t i = 0; i < HV_DIGEST_BYTES; ++i) hvConvertIntToHex(bytes[i], out + 2 * i);
  HV_GUARD_END
}

HVNRT_API std::int32_t hvGetHexStringEncodingFromDoc(OQDocument& doc, char* out) {
  HV_GUARD_BEGIN
  std::string stored;
  if (!out || !storedDigest(doc, stored)) return 0;
  std::size_t n = std::min(stored.size(), kDigits);
  std::memcpy(out, stored.data(), n);
  out[n] = 0;
  return 1;
  HV_GUARD_END
}
