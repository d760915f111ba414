// The console client's configuration: how a line splits into key and value, what a syntax error reports,
// lines too long, the reading results, number and list values, the attribute reader of event texts and the
// filter decision in both modes.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "gateway/evcconfig.h"
#include "testing/fixture.h"

namespace {

// What a reading reported on its report stream.
class Report {
 public:
  // The stream writes its buffer's address and size into the two members, so they must be
  // declared, and thus initialised, before file_; in the other order their initialisers would
  // overwrite what the stream has set.
  Report() : file_(open_memstream(&data_, &size_)) {}
  ~Report() {
    // Close before freeing: the stream may still write to the buffer while it closes, and the
    // buffer is the caller's to free.
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // The address and the size are only up to date after a flush, and a later write may move the
    // buffer.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Has a value of each kind, bare, in double quotes and in single quotes, so that the attribute and
// the filter cases can share it.
const std::string kEvent =
    "HV_FILE_EVENT;\nsource=Halvern;\nsub_source=\"Monitor\";\nhostname=h1;\nseverity=CRITICAL;\n"
    "msg=\"disk full\";\nfile='/data/mail.qsf';\nEND\n\x01";

TEST(EvcConfiguration, LinesSplitIntoKeyAndValue) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> pair;  // nullopt: a syntax error
  } cases[] = {
      {"ServerLocation=host1,host2", {{"ServerLocation", "host1,host2"}}},
      {"ServerLocation =host1", {{"ServerLocation ", "host1"}}},   // the blank belongs to the key
      {"RetryInterval=   30 seconds", {{"RetryInterval", "30"}}},  // blanks after '=' skipped, cut at a blank
      {"Key=a=b", {{"Key", "a=b"}}},
      {"Key=v\r", {{"Key", "v"}}},
      {"Key=", std::nullopt},
      {"Key=   ", std::nullopt},
      {"=value", std::nullopt},
      {"no equals sign", std::nullopt},
  };
  for (const Case& c : cases) {
    Report report;
    evc::Configuration config;
    config.readText("# a comment\n\n" + c.line + "\n", report.file());
    if (c.pair) {
      ASSERT_EQ(config.keys().size(), 1u) << c.line;
      EXPECT_EQ(config.keys()[0].name, c.pair->first) << c.line;
      EXPECT_EQ(config.keys()[0].value, c.pair->second) << c.line;
      EXPECT_EQ(report.text(), "") << c.line;
    } else {
      // A faulty line is left out of the set; it does not become a key with an empty value.
      EXPECT_TRUE(config.keys().empty()) << c.line;
      EXPECT_EQ(report.text(), "syntax error in configuration file, line 3 ignored\n") << c.line;
    }
  }
}

TEST(EvcConfiguration, TheFirstLineOfAKeyWinsAndABlankBeforeTheSignHidesIt) {
  evc::Configuration config;
  config.readText("ServerPort=1\nServerPort=2\nServerLocation =h\n", nullptr);
  ASSERT_NE(config.find("ServerPort"), nullptr);
  EXPECT_EQ(*config.find("ServerPort"), "1");
  // The stored name is "ServerLocation " with its blank, and find() compares the whole name.
  EXPECT_EQ(config.find("ServerLocation"), nullptr);
  // The second ServerPort line is stored as well; find() just returns the first match.
  EXPECT_EQ(config.keys().size(), 3u);
}

TEST(EvcConfiguration, TheRestOfALongLineIsNeverAnotherLine) {
  // The key of the second "line" stands right behind the 511th character.
  const std::string value(511 - 5, 'x');
  Report report;
  evc::Configuration config;
  config.readText("Long=" + value + "Planted=1\nNext=2\nbad line\n", report.file());
  ASSERT_NE(config.find("Long"), nullptr);
  EXPECT_EQ(*config.find("Long"), value);
  EXPECT_EQ(config.find("Planted"), nullptr);
  ASSERT_NE(config.find("Next"), nullptr);
  // "bad line" is the third line of the text: the long one counts once, however many pieces it is
  // read in.
  EXPECT_EQ(report.text(), "syntax error in configuration file, line 3 ignored\n");
}

class EvcConfigurationFile : public hvtest::RootTest {};

TEST_F(EvcConfigurationFile, ReadingResultsAndAReadEmptiesTheSetFirst) {
  const std::string path = rootPath() + "/evc.conf";
  std::ofstream(path) << "ServerLocation=h1\nFilter:Class=A\nFilterCache:Class=B\n";
  evc::Configuration config;
  EXPECT_EQ(config.read(path.c_str(), nullptr), evc::Configuration::kRead);
  // Filter lines go into their own two lists and are not among the keys.
  EXPECT_EQ(config.keys().size(), 1u);
  EXPECT_EQ(config.sendFilters().size(), 1u);
  EXPECT_EQ(config.cacheFilters().size(), 1u);

  EXPECT_EQ(config.read((rootPath() + "/missing.conf").c_str(), nullptr), evc::Configuration::kCannotExamine);
  // The old set is gone even though the new read failed, so no settings of an earlier file stay in
  // force.
  EXPECT_TRUE(config.keys().empty() && config.sendFilters().empty() && config.cacheFilters().empty());

  Report report;
  // A directory exists, so it passes the examination and fails only at the opening, with a report.
  EXPECT_EQ(config.read(rootPath().c_str(), report.file()), evc::Configuration::kCannotOpen);
  EXPECT_EQ(report.text(), rootPath() + ": Can not fopen\n");
  // Checked only where the machine has no default file, because otherwise the read would depend on
  // that file's contents.
  if (!std::filesystem::exists(evc::kDefaultConfigFile)) {
    EXPECT_EQ(config.read(nullptr, nullptr), evc::Configuration::kRead) << "no default file is no error";
  }
}

TEST(EvcConfiguration, NumbersAndLists) {
  evc::Configuration config;
  // The server list has ten entries, counting the empty one between the two commas.
  config.readText(
      "BufEvtMaxSize=x12\nBufEvtShrinkSize=16KB\nServerLocation=a,b,,c,d,e,f,g,h,i\nBufferEvents=Yes\n",
      nullptr);
  EXPECT_EQ(config.number("BufEvtMaxSize", 64), 64u) << "a value that begins with a letter counts as missing";
  // The digits count and the unit behind them is ignored: "16KB" gives 16.
  EXPECT_EQ(config.number("BufEvtShrinkSize", 8), 16u);
  EXPECT_EQ(config.number("BufferFlushRate", 0), 0u);
  // The empty entry keeps its place and counts towards the eight, so h and i are dropped. Keeping
  // it matters where lists are matched by position.
  EXPECT_EQ(config.list("ServerLocation"), (std::vector<std::string>{"a", "b", "", "c", "d", "e", "f", "g"}))
      << "at most eight entries";
  EXPECT_TRUE(config.list("ServerPort").empty());
  EXPECT_FALSE(config.yes("BufferEvents")) << "only yes and YES";
}

TEST(EvcAttributes, TokensQuotesAndTheEnd) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // The first token becomes the attribute "Class", and values keep their quotes. Inside single
  // quotes '=' and ';' do not separate, a doubled quote does not end the value, and an unclosed
  // one takes the rest of the text. A token without '=', such as "dangling" or END, gives no
  // attribute.
  struct Case {
    std::string text;
    Attrs attributes;
  } cases[] = {
      {kEvent,
       {{"Class", "HV_FILE_EVENT"},
        {"source", "Halvern"},
        {"sub_source", "\"Monitor\""},
        {"hostname", "h1"},
        {"severity", "CRITICAL"},
        {"msg", "\"disk full\""},
        {"file", "'/data/mail.qsf'"}}},
      {"C;a='x=y;z';b=1", {{"Class", "C"}, {"a", "'x=y;z'"}, {"b", "1"}}},
      {"C;a='it''s';b=2", {{"Class", "C"}, {"a", "'it''s'"}, {"b", "2"}}},
      {"C;a='unclosed;b=3", {{"Class", "C"}, {"a", "'unclosed;b=3"}}},
      {"C;a=1;dangling", {{"Class", "C"}, {"a", "1"}}},
      {"C;a=1;END\n\x01", {{"Class", "C"}, {"a", "1"}}},
      {"C;hostname=;", {{"Class", "C"}, {"hostname", ""}}},
      {";", {{"Class", ""}}},
      {"no separator", {}},
  };
  for (const Case& c : cases) {
    std::vector<evc::Attribute> got;
    // The result is false only for the text without any semicolon; a lone ";" is still an event,
    // with an empty class.
    EXPECT_EQ(evc::readAttributes(c.text, got), !c.attributes.empty()) << c.text;
    Attrs seen;
    for (const evc::Attribute& a : got) seen.emplace_back(a.name, a.value);
    EXPECT_EQ(seen, c.attributes) << c.text;
  }
}

TEST(EvcFilters, TheDecisionInBothModes) {
  // Without FilterMode a matching filter discards the event; in the in mode a match lets it pass
  // and the lack of one discards it. A text without a separator has no attributes to compare and
  // is not discarded, even in the in mode.
  struct Case {
    std::string lines;
    std::string text;
    bool discarded;
  } cases[] = {
      {"", kEvent, false},
      {"FilterMode=IN\n", kEvent, true},  // in the in mode nothing passes without a filter
      {"Filter:Class=HV_FILE_EVENT\n", kEvent, true},
      {"Filter:Class=HV_FILE_EVENT\nFilterMode=in\n", kEvent, false},
      {"Filter:Class=HV_DATABASE_EVENT\n", kEvent, false},
      {"Filter:severity=CRITICAL;\n", kEvent, true},  // names after the class lose their line feed
      {"Filter:hostname=h1\n", kEvent, true},
      {"Filter:Class=HV_FILE_EVENT; severity=MINOR\n", kEvent, false},               // every pair must match
      {"Filter:Class=HV_DATABASE_EVENT\nFilter:msg=\"disk full\"\n", kEvent, true},  // any filter
      {"Filter:file='/data/mail.qsf'\n", kEvent, true},
      {"Filter:severity=CRITICAL\nFilterMode=IN\n", kEvent, false},
      {"FilterMode=IN\n", "an event text without separator", false},
      {"FilterCache:Class=HV_FILE_EVENT\n", kEvent, false},  // a cache filter does not stop a send
  };
  for (const Case& c : cases) {
    evc::Configuration config;
    config.readText(c.lines, nullptr);
    // Only the send filters are asked, so the last case's cache filter has no effect here.
    EXPECT_EQ(config.discards(config.sendFilters(), c.text), c.discarded) << c.lines;
  }
}

TEST(EvcFilters, ANameWithoutValueSpoilsTheWholeLine) {
  Report report;
  evc::Configuration config;
  // If only the faulty pair were dropped, "Class=A" would remain and match more events than the
  // line asked for. The empty "Filter:" line adds no filter and reports no error.
  config.readText("Filter:Class=A;severity\nFilter:\nFilterCache:Class=B;hostname=h;\n", report.file());
  EXPECT_TRUE(config.sendFilters().empty());
  EXPECT_EQ(report.text(), "syntax error in configuration file, line 1 ignored\n");
  ASSERT_EQ(config.cacheFilters().size(), 1u);
  // The semicolon at the end does not start a third pair.
  EXPECT_EQ(config.cacheFilters()[0].size(), 2u);
  // The text has a line feed before "hostname", and the name still matches the filter's.
  EXPECT_TRUE(config.discards(config.cacheFilters(), "B;\nhostname=h;\nEND\n\x01"));
}

}  // namespace
