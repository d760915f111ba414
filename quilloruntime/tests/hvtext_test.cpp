/*
 * Checks that text in a one-byte native character set survives the trip into the platform's
 * multibyte set and back through several wrappers. The native set is fixed while the constants
 * here are initialized, before a test can translate anything. One test confirms that set and how
 * its euro sign widens. The other runs a table of round trips on one new database and note, each
 * giving back native text that must equal the euro signs it started from.
 */
#include "hvnrt/hvtext.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "hvnrt/IQuilloDb.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/utils.h"
#include "os/text.h"
#include "testing/nativeroot.h"

namespace {
// ISO-8859-15, settled before anything translates: its euro sign (one byte) is three bytes in the platform's
// set, more than a buffer of twice the native length holds.
const bool kCharset = (setenv("QUILLO_NATIVE_CHARSET", "ISO-8859-15", 1), !os::text::nativeCharset().empty());

const std::string kEuro = "\xa4";
const std::string kEuroPlatform = "\xe2\x82\xac";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class TextBoundary : public nrttest::QuilloSessionTest {};

TEST_F(TextBoundary, NativeSetIsTheOneWhoseEuroWidensThreefold) {
  ASSERT_TRUE(kCharset);
  EXPECT_EQ(os::text::nativeCharset(), "ISO-8859-15");
  EXPECT_EQ(hvnrt_text::platformOf(kEuro).str(), kEuroPlatform);
}

// Each way a native text reaches the platform and comes back, with a text made only of euro signs: nothing
// may be cut on the way.
TEST_F(TextBoundary, TextsOfEuroSignsCrossWhole) {
  // Twelve signs are 12 native bytes but 36 platform bytes, so a buffer of twice the native
  // length, 24 bytes, would cut them.
  const std::string euros = times(kEuro, 12);
  ASSERT_EQ(QSFDbCreate("t.qsf", 0xFF01, 0), 0);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("t.qsf", &db), 0);
  QNOTEHANDLE note = 0;
  ASSERT_EQ(QSFNoteCreate(db, &note), 0);

  const struct {
    const char* way;
    std::function<std::string()> roundTrip;
  } cases[] = {
      {"platformOf and nativeOf", [&] { return hvnrt_text::nativeOf(hvnrt_text::platformOf(euros)); }},
      {"item text",
       [&] {
         EXPECT_EQ(hvQSFItemSetText(note, "Body", euros.c_str(), 0xFFFF), 0);
         char out[64] = "";
         hvQSFItemGetText(note, "Body", out, sizeof out);
         return std::string(out);
       }},
      {"text list entry",
       [&] {
         EXPECT_EQ(hvQSFItemCreateTextList(note, "List", euros.c_str(), 0xFFFF), 0);
         char out[64] = "";
         hvQSFItemGetTextListEntry(note, "List", 0, out, sizeof out);
         return std::string(out);
       }},
      {"abbreviation into a buffer that just holds it",
       [&] {
         // The short form drops the labels, so the 12 signs come first and the comparison leaves
         // the organization out.
         const std::string name = "CN=" + euros + "/O=" + times(kEuro, 4);
         char out[17] = "";
         EXPECT_EQ(hvDNAbbreviate(0, nullptr, name.c_str(), out, sizeof out, nullptr), 0);
         return std::string(out).substr(0, 12);
       }},
      {"abbreviated name with a suffix",
       [&] {
         // An OQString holds platform text, so the input is built from the three-byte sign and
         // only the result is converted to native.
         OQString out;
         AbbreviateNameWithSuffix(out, OQString(("CN=" + times(kEuroPlatform, 12) + "/O=Acme").c_str()),
                                  OQString("Acme"));
         hvOQString native(out);
         return std::string(native.GetBuf()).substr(0, 12);
       }},
      {"database path",
       [&] {
         // The file is created under its platform name and opened below under the native one, so
         // it is found only if the path is translated whole.
         EXPECT_EQ(quillo::admin::CreateDatabase(data_ + "/" + times(kEuroPlatform, 12) + ".qsf", "Euro",
                                                 R"({"format": 1})"),
                   0);
         CIQuilloDb opened(session_, euros + ".qsf", "");
         OQString path;
         opened.GetFilepath(path);
         hvOQString native(path);
         return std::string(native.GetBuf()).substr(0, 12);
       }},
  };
  for (const auto& c : cases) {
    std::string back;
    // A way that throws is reported by name and leaves back empty, and the remaining ways still
    // run.
    EXPECT_NO_THROW(back = c.roundTrip()) << c.way;
    EXPECT_EQ(back, euros) << c.way;
  }
  QSFnoteClose(note);
  QSFDbClose(db);
}
}  // namespace
