// Statistic-definition documents in a database made from the suite's design: records written and read back,
// the reader's defaults and conversions, the writer's refusals, failed saves and reads, and the global
// parameters document.
#include "hvnrt/hvpmstatdoc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/text.h"
#include "statdef_compare.h"
#include "statdef_fixture.h"
#include "statdefs/hvpmitems.h"

namespace {

using Names = std::vector<std::string>;

// Gives the cases an open definition database and a reader and writer that know three counters.
// The helpers write a record or read a document back and check the return codes on the way.
class StatDocs : public statdeftest::StatDefTest {
 protected:
  void SetUp() override {
    statdeftest::StatDefTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // setup would go on with a database that may not exist.
    if (HasFatalFailure()) return;
    // The counters are written before the map is initialised from the database. Their numbers 2,
    // 17 and 1 come back in the reader cases, where names and references are turned into each
    // other.
    addCounter("Database Close", 2);
    addCounter("Database Open", 17);
    addCounter("Note Open", 1);
    db_ = open(statdeftest::kDefsPath);
    map_.Init(&db_);
  }

  // The record written as a new definition document; its note id.
  QNOTEID create(const hvBPMStatDef& record) {
    OQDocument doc;
    Names errors;
    EXPECT_EQ(docs_.createStatInDatabase(db_, record, doc, errors), 0) << (errors.empty() ? "" : errors[0]);
    return doc.GetNoteID();
  }

  // A document of the database read into the record.
  int fill(QNOTEID id, hvBPMStatDef& record, Names& errors) {
    // Passes the reader's code and messages on unjudged, so that cases with damaged documents can
    // use it too. readBack adds the demand for success.
    OQDocument doc;
    EXPECT_EQ(db_.GetDocument(id, doc), 0u);
    EXPECT_EQ(doc.Open(), 0u);
    return docs_.fillInFromDoc(&record, doc, errors);
  }
  hvBPMStatDef readBack(QNOTEID id) {
    hvBPMStatDef record;
    Names errors;
    EXPECT_EQ(fill(id, record, errors), 0);
    EXPECT_TRUE(errors.empty());
    return record;
  }

  std::string msg(int number) { return lang_.GetStringPtr(number); }

  CHvpmLang lang_;
  CAPIStr2Ref map_;
  // Built from the two members above it. Members are initialised in the order of declaration, so
  // it has to stay below them.
  CHvpmStatDocs docs_{lang_, map_};
  OQDatabase db_;
};

void expectSameItems(const hvBPMStatDef& a, const hvBPMStatDef& b, const std::string& what) {
  SCOPED_TRACE(what);
  statdeftest::expectSameDefinition(a, b, true);
}

// Fills the fields with values that differ from what the reader assumes for an absent item, such
// as no writing to the database and view type 0. A field lost on the way then shows up as a
// difference.
hvBPMStatDef difference() {
  hvBPMStatDef d("Open minus close");
  d.setDesc("Database opens less closes, in the \xe4rger of natives");  // a native byte outside ASCII
  d.setType(HVBPM_DIFFERENCE);
  d.setOrdering(FIRST_IN_QUILLOSUBSTATS);
  d.setServerList({"CN=Alpha/O=Acme", "CN=Beta/O=Acme"});
  d.setHVSubStats({"Opens"});
  d.setQuilloSubStats({"Database.Closes"});
  d.setAPISubStatStr("Database Open");
  // Has to agree with the name above: 17 is the number SetUp gives to Database Open. The reader
  // takes the name from a nonzero reference, so a mismatched pair would not read back equal.
  d.setAPISubStat(17);
  d.setWriteDb(0);
  d.setViewType(HVBPM_VP_0);
  d.setDbQuals({"mail\\*.qsf", "names.qsf"});
  d.setUserQuals({"*/O=Acme"});
  d.setViewQuals({"($All)"});
  d.setAddinQuals({"<router>"});
  // A single blank is a real entry and must survive. An empty list is stored as one empty text, so
  // the two have to stay distinguishable.
  d.setMiscQuals({" "});
  d.setThreshold(50);
  d.setCntThreshold(-4);
  d.setPublishInterval(15);
  d.setKessraVersionMask(HVBPM_VERSION_5 | HVBPM_VERSION_6);
  return d;
}

// An item's value bytes: the type's layout without the type word.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  // The cast matters for characters such as \xe4, which are negative where char is signed. It maps
  // them back to the byte 0xE4.
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
// The count comes first as two bytes, low byte first, then the lengths of all entries, then all
// their characters without separators. For ok and \xe4 that is 2 0, 2 0, 1 0, o, k, E4. The high
// byte of the count is fixed at 0, so a list must have fewer than 256 entries.
std::vector<std::uint8_t> textList(const Names& entries) {
  std::vector<std::uint8_t> out = bytes({static_cast<int>(entries.size()), 0});
  for (const std::string& e : entries) {
    out.push_back(static_cast<std::uint8_t>(e.size()));
    out.push_back(static_cast<std::uint8_t>(e.size() >> 8));
  }
  for (const std::string& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}
std::vector<std::uint8_t> numberList(const std::vector<double>& values) {
  std::vector<std::uint8_t> out = bytes({static_cast<int>(values.size()), 0});
  for (double v : values) {
    std::uint8_t raw[8];
    std::memcpy(raw, &v, sizeof raw);
    out.insert(out.end(), raw, raw + 8);
  }
  return out;
}

// What the reader makes of an item: its texts, its first text and its first number, or the status thrown.
struct ItemRead {
  Names texts;
  std::string first;
  bool hasNumber = false;
  double number = 0;
  OQSTATUS textsThrown = 0, numberThrown = 0;
  // Compares all members, so two readers agree only if values and statuses both match. The
  // defaults stand for nothing read, which keeps an untouched number comparable.
  bool operator==(const ItemRead&) const = default;
};

// The store's item reader, which reads the bytes of the common layouts itself.
ItemRead readByStore(const hvpm_items::RawItem& item) {
  // Texts and number are tried separately, because a value that is wrong as a text may still be a
  // good number list, and one failure must not hide the result of the other.
  ItemRead r;
  try {
    r.texts = hvpm_items::texts(item);
  } catch (OQSTATUS s) {
    r.textsThrown = s;
  }
  // Outside the try blocks on purpose of the comparison: for a damaged list the platform side
  // leaves the first text empty, so this call has to return an empty text there and not throw.
  r.first = hvpm_items::firstText(item);
  try {
    r.hasNumber = hvpm_items::firstNumber(item, r.number);
  } catch (OQSTATUS s) {
    r.numberThrown = s;
  }
  return r;
}

// The same read through the platform's value objects.
ItemRead readByPlatform(const hvpm_items::RawItem& item) {
  ItemRead r;
  OQText text;
  OQSTATUS decoded = text.Decode(item.type, item.value, item.size);
  // The platform returns a status where the store's reader throws one. Both are put into the same
  // field, so the comparison also covers which status is reported.
  if (decoded != 0) r.textsThrown = decoded;
  for (DWORD i = 0; decoded == 0 && i < text.GetCount(); ++i) {
    OQString entry;
    EXPECT_EQ(text.GetEntry(i, entry), 0u);
    r.texts.push_back(hvnrt_text::nativeOf(entry));
    if (i == 0) r.first = r.texts.back();
  }
  // Only a number list can yield a number. For other types, the single number included, the result
  // stays without a number and without an error, and the store's reader must do the same.
  if (item.type == QTYPE_NUMBER_RANGE) {
    OQNumbers numbers;
    const OQSTATUS s = numbers.Decode(item.type, item.value, item.size);
    if (s != 0) r.numberThrown = s;
    r.hasNumber = s == 0 && numbers.GetCount() > 0;
    if (r.hasNumber) {
      EXPECT_EQ(numbers.GetEntry(0, r.number), 0u);
    }
  }
  return r;
}

// Holds the store's own byte reader against the platform for good, empty and damaged values. Of
// the damaged ones, the list with bytes 1 0 9 0 a claims nine characters and has one, so a reader
// that trusted the length would run past the end.
TEST_F(StatDocs, ItemsReadFromTheirBytesAsThePlatformDecodesThem) {
  const struct {
    const char* what;
    WORD type;
    std::vector<std::uint8_t> value;
  } cases[] = {
      {"a text", QTYPE_TEXT, bytes({'O', 'p', 'e', 'n', 's'})},
      {"an empty text", QTYPE_TEXT, bytes({})},
      {"a text outside ASCII", QTYPE_TEXT, bytes({'\xe4', 'r', 'g', 'e', 'r'})},
      {"a text with a NUL inside", QTYPE_TEXT, bytes({'a', 0, 'b'})},
      {"a list", QTYPE_TEXT_LIST, textList({"mail\\*.qsf", "names.qsf"})},
      {"a list of one empty entry", QTYPE_TEXT_LIST, textList({""})},
      {"an empty list", QTYPE_TEXT_LIST, textList({})},
      {"a list with an entry outside ASCII", QTYPE_TEXT_LIST, textList({"ok", "\xe4"})},
      {"a list whose entries run past its value", QTYPE_TEXT_LIST, bytes({1, 0, 9, 0, 'a'})},
      {"a list whose lengths run past its value", QTYPE_TEXT_LIST, bytes({3, 0, 1, 0})},
      {"a list too short for its count", QTYPE_TEXT_LIST, bytes({1})},
      {"a list with a count and no lengths", QTYPE_TEXT_LIST, bytes({1, 0})},
      {"a number list", QTYPE_NUMBER_RANGE, numberList({15, 2})},
      {"an empty number list", QTYPE_NUMBER_RANGE, numberList({})},
      {"a number list cut short", QTYPE_NUMBER_RANGE, bytes({1, 0, 0, 0})},
      {"a single number", QTYPE_NUMBER, bytes({0, 0, 0, 0, 0, 0, 0x2E, 0x40})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The item points into the bytes of the case and does not own them. For the empty text the
    // size is 0 and the pointer may be null, so a reader must not touch it before looking at the
    // size.
    const hvpm_items::RawItem item{"Item", c.type, c.value.data(), c.value.size()};
    EXPECT_EQ(readByStore(item), readByPlatform(item));
  }
}

TEST_F(StatDocs, RecordsReadBackEqual) {
  hvBPMStatDef delivery("Delivery");
  delivery.setType(HVBPM_MAIL_DELIVERY);
  delivery.setMailDeliveryRpt(1);
  // A delivery does not store this field, so the case's correction below clears it in the expected
  // record.
  delivery.setReplDelayDatabase("not written for this type");
  delivery.setSizeThreshold(900);
  delivery.setWriteLS(0);
  delivery.setViewType(HVBPM_VP_2);
  hvBPMStatDef delay("Replication delay");
  delay.setType(HVBPM_REPLICATION_DELAY);
  delay.setReplDelayDatabase("mail/ann.qsf");
  // A document marked for R4 alone is read with both write switches off. The record sets them to 0
  // itself below, since otherwise it would not read back equal.
  delay.setKessraVersionMask(HVBPM_VERSION_R4);
  delay.setWriteDb(0);
  delay.setWriteLS(0);
  hvBPMStatDef counter("NT counter");
  counter.setType(HVBPM_NT_COUNTER);
  counter.setCtrObjName("Processor");
  counter.setCtrInstName("_Total");
  counter.setCtrCtrName("% Processor Time");
  // Sets nothing but name and type, so this case checks that the defaults of a new record survive
  // writing and reading.
  hvBPMStatDef plain("Plain delta");
  plain.setType(HVBPM_DELTA);

  const struct {
    const char* what;
    hvBPMStatDef record;
    // What the reader makes of fields the writer stores in another form.
    std::function<void(hvBPMStatDef&)> expected;
  } cases[] = {
      {"difference", difference(), {}},
      {"delivery", delivery, [](hvBPMStatDef& d) { d.setReplDelayDatabase(""); }},
      {"delay", delay, {}},
      {"counter", counter, {}},
      {"defaults", plain, {}},
  };
  for (const auto& c : cases) {
    const QNOTEID id = create(c.record);
    hvBPMStatDef expected = c.record;
    // An empty function object tests as false, so cases without a correction are compared as they
    // were written.
    if (c.expected) c.expected(expected);
    const hvBPMStatDef back = readBack(id);
    expectSameItems(back, expected, c.what);
    // Checked apart from the other fields, because the record written has no note id of its own.
    // The reader sets it from the document.
    EXPECT_EQ(back.getNoteID(), id);
  }
}

TEST_F(StatDocs, WrittenItemsAreThoseOfTheDesign) {
  const nlohmann::json design = statdeftest::design("hvpmstat");
  nlohmann::json form;
  for (const auto& f : design["forms"])
    if (f["name"] == "StatDef") form = f;
  // Guards against a design without the form. The lookup below would otherwise run over an empty
  // set of items.
  ASSERT_FALSE(form.is_null());
  std::map<std::string, std::string> designed;
  // Keys are lower case, as are the names looked up later, so a difference in letter case between
  // writer and design does not count as an unknown item.
  for (const auto& item : form["items"])
    designed[os::text::asciiLower(item["name"].get<std::string>())] = item["type"];

  // The items written depend on the type. These three together cover the common ones and those
  // written just for a delivery or a replication delay.
  for (HVBPM_STAT_TYPE type : {HVBPM_DIFFERENCE, HVBPM_MAIL_DELIVERY, HVBPM_REPLICATION_DELAY}) {
    hvBPMStatDef record = difference();
    record.setType(type);
    const QNOTEID id = create(record);
    OQDocument doc;
    ASSERT_EQ(db_.GetDocument(id, doc), 0u);
    ASSERT_EQ(doc.Open(), 0u);
    const statdeftest::StoredDoc stored = read(doc);
    EXPECT_EQ(stored.texts("Form"), Names{CHvpmStatDocs::typeText(type)});
    for (const std::string& name : stored.order) {
      const auto it = designed.find(os::text::asciiLower(name));
      ASSERT_NE(it, designed.end()) << name << " is not an item of the design";
      const statdeftest::StoredItem& item = stored.at(name);
      // Numbers are expected as number lists and anything else in the design as a text list, also
      // where the item holds a single value.
      EXPECT_EQ(item.type, it->second == "numberlist" ? QTYPE_NUMBER_RANGE : QTYPE_TEXT_LIST) << name;
      EXPECT_TRUE(item.flags & 4) << name << " is no summary item";
    }
  }
  // The definitions view lists them, the counters and the global document stay out.
  OQViewFolder view;
  ASSERT_EQ(db_.GetViewFolder(OQString(HVPM_VIEW_DEFINITIONS), view), 0u);
  ASSERT_EQ(view.Open(), 0u);
  // One entry for each type written in the loop. The three counters from SetUp and the global
  // document are in the same database and must not raise the count.
  EXPECT_EQ(view.GetEntryCount(), 3u);
}

TEST_F(StatDocs, WriterTextsAndVersionLists) {
  hvBPMStatDef older("Summary");
  older.setType(HVBPM_MAIL_SIZE_SUMMARY);
  older.setKessraVersionMask(HVBPM_VERSION_R4 | HVBPM_VERSION_6);
  // The lambda is called on the spot, so the items can be kept as a constant while the document
  // they come from is gone.
  const statdeftest::StoredDoc written = [&] {
    OQDocument doc;
    EXPECT_EQ(db_.GetDocument(create(older), doc), 0u);
    EXPECT_EQ(doc.Open(), 0u);
    return read(doc);
  }();
  EXPECT_EQ(written.texts("Form"), Names{"Mail Outgoing Size Summary"});
  EXPECT_EQ(written.texts("Type"), Names{"Mail Outgoing Size Summary"});
  EXPECT_EQ(written.texts("Ordering"), Names{"BOTH_IN_HVSUBSTATS"});
  // One text for each bit set in the mask. The full mask below is written as the single text All
  // instead of a list.
  EXPECT_EQ(written.texts("KessraVersions"), (Names{"R4 Only", "Kessra 6"}));
  // An empty list is stored as one empty text, so the item exists even when there is nothing to
  // list. The reader turns it back into an empty list.
  EXPECT_EQ(written.texts("ServerList"), Names{""});
  EXPECT_EQ(written.texts("WriteToDB"), Names{"TRUE"});
  EXPECT_EQ(written.items.count("MailDeliveryDetails"), 0u);
  EXPECT_EQ(written.items.count("ReplDelayDatabase"), 0u);

  hvBPMStatDef all = difference();
  all.setKessraVersionMask(HVBPM_VERSION_ALL);
  OQDocument doc;
  ASSERT_EQ(db_.GetDocument(create(all), doc), 0u);
  ASSERT_EQ(doc.Open(), 0u);
  const statdeftest::StoredDoc stored = read(doc);
  EXPECT_EQ(stored.texts("KessraVersions"), Names{"All"});
  EXPECT_EQ(stored.texts("Ordering"), Names{"FIRST_IN_QUILLOSUBSTATS"});
  EXPECT_EQ(stored.texts("MiscQualifiers"), Names{" "});
  // The counter is stored by number next to its name. The reader prefers the number, so the
  // definition follows a counter whose name has changed.
  EXPECT_EQ(stored.at("APICountRef").numbers, std::vector<double>{17});
}

// Each case writes a document directly, bypassing the writer, and reads it into a new record. That
// reaches texts, types and gaps which the writer itself does not produce.
TEST_F(StatDocs, ReaderDefaultsAndConversions) {
  using Check = std::function<void(const hvBPMStatDef&)>;
  const struct {
    const char* what;
    std::string form;
    Items items;
    Check check;
  } cases[] = {
      {"form gives the type", "Delta", {}, [](auto& d) { EXPECT_EQ(d.getType(), HVBPM_DELTA); }},
      {"StatDef without Type", "StatDef", {}, [](auto& d) { EXPECT_EQ(d.getType(), HVBPM_INVALID_TYPE); }},
      {"StatDef with Type",
       "StatDef",
       {{"Type", texts({"Summation"})}},
       [](auto& d) { EXPECT_EQ(d.getType(), HVBPM_SUMMATION); }},
      {"Type ignored under a type form",
       "Delta",
       {{"Type", texts({"Average"})}},
       [](auto& d) { EXPECT_EQ(d.getType(), HVBPM_DELTA); }},
      {"type texts are exact", "delta", {}, [](auto& d) { EXPECT_EQ(d.getType(), HVBPM_INVALID_TYPE); }},
      {"older text",
       "Mail Size Summary",
       {},
       [](auto& d) { EXPECT_EQ(d.getType(), HVBPM_MAIL_SIZE_SUMMARY); }},
      {"delivery time",
       "Mail Delivery Time",
       {{"Threshold", numbers({40})}, {"MailDeliveryDetails", texts({"FALSE"})}},
       [](auto& d) {
         EXPECT_EQ(d.getType(), HVBPM_MAIL_DELIVERY);
         // Without Exceeds in the form's text a threshold has no meaning. The stored 40 is dropped
         // and -1 takes its place, while the next case keeps its 40.
         EXPECT_EQ(d.getThreshold(), -1);
         EXPECT_EQ(d.getMailDeliveryRpt(), 0);
       }},
      {"delivery time exceeds",
       "Mail Delivery Time Exceeds",
       {{"Threshold", numbers({40})}},
       [](auto& d) {
         EXPECT_EQ(d.getType(), HVBPM_MAIL_DELIVERY);
         EXPECT_EQ(d.getThreshold(), 40);
         EXPECT_EQ(d.getMailDeliveryRpt(), 0);
       }},
      {"absent switches",
       "Delta",
       {},
       [](auto& d) {
         // Absent switches count as on, absent versions as all of them. An absent interval gives
         // 0, which differs from the 60 given for one of the wrong type.
         EXPECT_EQ(d.getWriteDb(), 1);
         EXPECT_EQ(d.getWriteLS(), 1);
         EXPECT_EQ(d.getViewType(), HVBPM_VP_1);
         EXPECT_EQ(d.getKessraVersionMask(), 0xFFFF);
         EXPECT_EQ(d.getPublishInterval(), 0);
       }},
      {"switch texts",
       "Delta",
       {{"WriteToDB", texts({"true"})},
        {"WriteToLS", texts({"FALSE"})},
        {"MailDeliveryDetails", texts({"true"})},
        {"ViewType", texts({"7"})}},
       [](auto& d) {
         // The switches do not share one rule. The lower-case text true turns WriteToDB off but
         // MailDeliveryDetails on, and WriteToLS goes off for FALSE while the next case shows that
         // no leaves it on.
         EXPECT_EQ(d.getWriteDb(), 0);
         EXPECT_EQ(d.getWriteLS(), 0);
         EXPECT_EQ(d.getMailDeliveryRpt(), 1);
         // 7 is not a known view type, so the reader falls back to the same type as for an absent
         // item.
         EXPECT_EQ(d.getViewType(), HVBPM_VP_1);
       }},
      {"publishing stays on",
       "Delta",
       {{"WriteToLS", texts({"no"})}, {"ViewType", texts({"2"})}},
       [](auto& d) {
         EXPECT_EQ(d.getWriteLS(), 1);
         EXPECT_EQ(d.getViewType(), HVBPM_VP_2);
       }},
      {"numbers as text",
       "Delta",
       {{"PublishInterval", texts({"5"})}, {"Threshold", texts({"9"})}},
       [](auto& d) {
         // A text is not converted even if it looks like a number: 5 does not become an interval
         // of 5. The record gets a substitute value and remembers the item's name.
         EXPECT_EQ(d.getPublishInterval(), 60);
         EXPECT_EQ(d.getThreshold(), 0);
         // The names come in the order in which the reader asks for them, not in that of the
         // document, where PublishInterval stands first.
         EXPECT_EQ(d.getMistypedNumbers(), (Names{"Threshold", "PublishInterval"}));
       }},
      {"numbers truncated",
       "Delta",
       {{"PublishInterval", numbers({59.9})},
        {"Threshold", numbers({-2.5})},
        {"CountThreshold", numbers({1e12})}},
       [](auto& d) {
         EXPECT_EQ(d.getPublishInterval(), 59);
         // Cut towards zero: rounding down would give -3. The next value, 1e12, does not fit into
         // 32 bits and ends at the largest value instead of wrapping round.
         EXPECT_EQ(d.getThreshold(), -2);
         EXPECT_EQ(d.getCntThreshold(), 2147483647);
         EXPECT_TRUE(d.getMistypedNumbers().empty());
       }},
      {"reference overrides the name",
       "Delta",
       {{"APISubStat", texts({"Old name"})}, {"APICountRef", numbers({65537})}},
       [](auto& d) {
         // The reference is reduced to 16 bits: 65537 is 65536 plus 1, so it means counter 1. The
         // counter's present name then replaces the stored one.
         EXPECT_EQ(d.getAPISubStat(), 1);
         EXPECT_EQ(d.getAPISubStatStr(), "Note Open");
       }},
      {"reference 0 keeps the name",
       "Delta",
       {{"APISubStat", texts({"Old name"})}, {"APICountRef", numbers({0})}},
       [](auto& d) {
         // 0 means that there is no reference, so the stored name is kept although no counter has
         // it.
         EXPECT_EQ(d.getAPISubStat(), 0);
         EXPECT_EQ(d.getAPISubStatStr(), "Old name");
       }},
      {"older counter description",
       "StatDef",
       {{"Type", texts({"Server Event Count"})},
        {"APISubStat", texts({"database open (open an existing quillo database or directory.)"})}},
       [](auto& d) {
         // An older text with an explanation in brackets and in lower case still finds its
         // counter, and the record takes over the counter's present name.
         EXPECT_EQ(d.getAPISubStat(), 17);
         EXPECT_EQ(d.getAPISubStatStr(), "Database Open");
       }},
      {"counter by name",
       "StatDef",
       {{"Type", texts({"Server Event Count"})}, {"APISubStat", texts({"Database Close"})}},
       [](auto& d) { EXPECT_EQ(d.getAPISubStat(), 2); }},
      {"unknown counter",
       "StatDef",
       {{"Type", texts({"Server Event Count"})}, {"APISubStat", texts({"Nothing"})}},
       [](auto& d) {
         EXPECT_EQ(d.getAPISubStat(), 0);
         EXPECT_EQ(d.getAPISubStatStr(), "Nothing");
       }},
      {"names resolve only under StatDef",
       "Server Event Count",
       {{"APISubStat", texts({"Database Close"})}},
       [](auto& d) {
         // The same name gives 2 under the StatDef form two cases earlier. Under a type form a
         // counter is found by its reference alone, and the name stays as it is.
         EXPECT_EQ(d.getAPISubStat(), 0);
         EXPECT_EQ(d.getAPISubStatStr(), "Database Close");
       }},
      {"R4 only",
       "Delta",
       {{"KessraVersions", texts({"R4 Only"})}},
       [](auto& d) {
         EXPECT_EQ(d.getKessraVersionMask(), 1);
         // Both switches are absent here and would count as on. The restriction to R4 turns them
         // off.
         EXPECT_EQ(d.getWriteDb(), 0);
         EXPECT_EQ(d.getWriteLS(), 0);
       }},
      {"all of them",
       "Delta",
       {{"KessraVersions", texts({"Kessra 6", "R5 and up"})}},
       [](auto& d) { EXPECT_EQ(d.getKessraVersionMask(), 0xFFFF); }},
      {"versions without case, unknown ignored",
       "Delta",
       {{"KessraVersions", texts({"kessra 5", "R7"})}},
       [](auto& d) { EXPECT_EQ(d.getKessraVersionMask(), 2); }},
      {"no versions",
       "Delta",
       {{"KessraVersions", texts({})}},
       [](auto& d) { EXPECT_EQ(d.getKessraVersionMask(), 0); }},
      {"lists",
       "Delta",
       {{"ServerList", texts({""})},
        {"SubStats", texts({" "})},
        {"QuilloSubstats", texts({"Server.Users", ""})}},
       [](auto& d) {
         // One empty text stands for an empty list. A blank is an entry, and so is an empty text
         // that follows another one, as the two checks below show.
         EXPECT_TRUE(d.getServerList().empty());
         EXPECT_EQ(d.getHVSubStats(), Names{" "});
         EXPECT_EQ(d.getQuilloSubStats(), (Names{"Server.Users", ""}));
       }},
      {"orderings",
       "Difference",
       {{"Ordering", texts({"BOTH_IN_QUILLOUBSTATS"})}},
       [](auto& d) { EXPECT_EQ(d.getOrdering(), BOTH_IN_QUILLOUBSTATS); }},
      {"any other ordering",
       "Difference",
       {{"Ordering", texts({"both_in_hvsubstats"})}},
       [](auto& d) { EXPECT_EQ(d.getOrdering(), FIRST_IN_QUILLOSUBSTATS); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Items items = c.items;
    // The case's description serves as the name, which keeps the names in the database apart and
    // lets the check below prove that the right document was read.
    items.insert(items.begin(), {"Name", texts({c.what})});
    const QNOTEID id = write(statdeftest::kDefsPath, c.form, items);
    const hvBPMStatDef d = readBack(id);
    EXPECT_EQ(d.getName(), c.what);
    c.check(d);
  }
}

// Reading fills a record in place, and an item that is missing leaves its field as it was. Whoever
// wants just the document's own content has to start with a new record.
TEST_F(StatDocs, RereadKeepsWhatTheDocumentNoLongerHolds) {
  const QNOTEID id = write(statdeftest::kDefsPath, "Delta",
                           {{"Name", texts({"Kept"})}, {"Description", texts({"first words"})}});
  hvBPMStatDef record;
  Names errors;
  ASSERT_EQ(fill(id, record, errors), 0);
  {
    OQDocument doc;
    ASSERT_EQ(db_.GetDocument(id, doc), 0u);
    ASSERT_EQ(doc.Open(), 0u);
    ASSERT_EQ(doc.DeleteItem(OQString("Description")), 0u);
    ASSERT_EQ(doc.Save(0), 0u);
  }
  // The same record as before, on purpose: a new one would have an empty description here.
  ASSERT_EQ(fill(id, record, errors), 0);
  EXPECT_EQ(record.getDesc(), "first words");
  EXPECT_EQ(record.getName(), "Kept");
}

// Each record is a good difference with one field spoiled. Both the plain writing of fields and
// the creation of a document have to refuse it with the same code.
TEST_F(StatDocs, WriterRefusals) {
  hvBPMStatDef noText = difference();
  noText.setType(HVBPM_TYPE_2);
  hvBPMStatDef noOrdering = difference();
  noOrdering.setOrdering(NO_ORDERING);
  hvBPMStatDef noVersion = difference();
  noVersion.setKessraVersionMask(0);
  hvBPMStatDef unknownVersion = difference();
  // A bit for which there is no version text. Like the empty mask it leaves nothing that could be
  // written, so both give the same code and message.
  unknownVersion.setKessraVersionMask(8);
  const struct {
    const char* what;
    hvBPMStatDef record;
    int code;
    int message;
  } cases[] = {{"type without text", noText, 54, 100},
               {"ordering 4", noOrdering, 46, 75},
               {"mask 0", noVersion, 82, 136},
               {"mask 8", unknownVersion, 82, 136}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Names errors = {"earlier"};
    OQDocument doc;
    ASSERT_EQ(db_.CreateDocument(doc, OQString("StatDef")), 0u);
    EXPECT_EQ(docs_.writeFieldsToDoc(c.record, doc, errors), c.code);
    EXPECT_EQ(errors, (Names{msg(c.message), "earlier"}));
    errors = {"earlier"};
    EXPECT_EQ(docs_.createStatInDatabase(db_, c.record, doc, errors), c.code);
    // Creating adds its own message 96 in front of the writer's, but passes the writer's code on
    // unchanged.
    EXPECT_EQ(errors, (Names{msg(96), msg(c.message), "earlier"}));
  }
  // Nothing refused was stored.
  EXPECT_TRUE(documents(statdeftest::kDefsPath, "StatDef").empty());
  // Both forms are searched because a document starts as StatDef and gets the text of its type as
  // its form when the fields are written.
  EXPECT_TRUE(documents(statdeftest::kDefsPath, "Difference").empty());
}

TEST_F(StatDocs, FailedSavesAreReported) {
  const hvBPMStatDef record = difference();
  const QNOTEID id = create(record);
  // Read while the database can still be written. The update needs a record with a valid note id,
  // so that saving is the step that fails.
  hvBPMStatDef changed = readBack(id);
  changed.setDesc("never stored");
  db_.Close();
  OQDatabase readOnly = open(statdeftest::kDefsPath, 0x0004);
  const std::string detail = "Quillo returned error 518: Database was opened read-only";

  Names errors;
  OQDocument doc;
  EXPECT_EQ(docs_.createStatInDatabase(readOnly, record, doc, errors), 73);
  // For a failed save the platform's text is joined to the message in one entry. Failed reads put
  // it into an entry of its own.
  EXPECT_EQ(errors, Names{"Unable to create statistic.  " + detail});

  errors.clear();
  EXPECT_EQ(docs_.updateStatInDatabase(readOnly, changed, doc, errors), 72);
  EXPECT_EQ(errors, Names{"Unable to modify statistic.  " + detail});

  // One document with its first description: the refused creation added nothing and the refused
  // update changed nothing.
  const auto stored = documents(statdeftest::kDefsPath, "Difference");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].texts("Description"), Names{record.getDesc()});
}

TEST_F(StatDocs, UpdateRewritesTheDocument) {
  const QNOTEID id = create(difference());
  hvBPMStatDef changed = readBack(id);
  changed.setType(HVBPM_SUMMATION);
  changed.setDesc("rewritten");
  Names errors;
  OQDocument doc;
  ASSERT_EQ(docs_.updateStatInDatabase(db_, changed, doc, errors), 0);
  EXPECT_TRUE(errors.empty());
  expectSameItems(readBack(id), changed, "rewritten");
  // The form follows the type. The document is now found under Summation although it was created
  // as a difference.
  EXPECT_EQ(documents(statdeftest::kDefsPath, "Summation").size(), 1u);

  hvBPMStatDef missing = changed;
  // An id that belongs to no document, so the update fails on fetching it, before anything is
  // written. The code 45 differs from the 72 of a failed save.
  missing.setNoteID(0x7FF0);
  EXPECT_EQ(docs_.updateStatInDatabase(db_, missing, doc, errors), 45);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], msg(78));
  EXPECT_EQ(errors[1].rfind("Quillo returned error ", 0), 0u) << errors[1];
}

TEST_F(StatDocs, UnreadableDocumentKeepsWhatWasRead) {
  // Longer than the message may get, but not longer than a name may be: the message is cut to 511
  // characters at most, while the record keeps all 600.
  const std::string longName(600, 'n');
  // Saves a document with the given items and one list that holds a formula. The list's name
  // decides where the reading breaks off.
  auto damaged = [&](const Items& items, const char* list) {
    OQDocument doc;
    EXPECT_EQ(db_.GetDocument(write(statdeftest::kDefsPath, "Delta", items), doc), 0u);
    EXPECT_EQ(doc.Open(), 0u);
    EXPECT_EQ(doc.CreateItem(OQString(list), statdeftest::FormulaValue(), 4, 0x20000), 0u);
    EXPECT_EQ(doc.Save(0), 0u);
    return doc.GetNoteID();
  };
  const QNOTEID named = damaged({{"Name", texts({longName})}}, "ServerList");
  const QNOTEID unnamed = damaged({}, "SubStats");
  hvBPMStatDef record;
  Names errors = {"earlier"};
  EXPECT_EQ(fill(named, record, errors), 83);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_LE(errors[0].size(), 511u);
  EXPECT_EQ(errors[0].rfind("Unable to load definition for statistic nnnn", 0), 0u);
  EXPECT_EQ(errors[1].rfind("Quillo returned error ", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2], "earlier");
  EXPECT_EQ(record.getName(), longName);
  // Type and note id are set as well, so a damaged document can still be shown and found by its
  // name after the failure.
  EXPECT_EQ(record.getType(), HVBPM_DELTA);
  EXPECT_EQ(record.getNoteID(), named);

  errors.clear();
  EXPECT_EQ(fill(unnamed, record, errors), 83);
  ASSERT_FALSE(errors.empty());
  // The record still held the long name when this call began. The message says unknown all the
  // same, because it speaks of the document, which has no name.
  EXPECT_EQ(errors[0], "Unable to load definition for statistic <UNKNOWN> from database.");
  // Without a record to fill the reader returns the same code, and the document handed in here was
  // never opened.
  EXPECT_EQ(docs_.fillInFromDoc(nullptr, *std::make_unique<OQDocument>(), errors), 83);
}

TEST_F(StatDocs, GlobalParameters) {
  // The lists start with an entry that is not in the design, so the comparisons below show that
  // loading replaces their content and does not add to it.
  Names names = {"x"}, descriptions = {"x"}, stats = {"x"}, errors;
  std::int32_t writeInterval = 0, update = 0;
  OQDocument global;
  ASSERT_EQ(docs_.getGlobalDocument(db_, global, errors), 0);
  ASSERT_EQ(global.Open(), 0u);
  ASSERT_EQ(docs_.loadGlobalDocumentFields(global, names, descriptions, stats, writeInterval, update, errors),
            0);
  // The design's seed: the suite's add-in tasks and the server's statistics.
  EXPECT_EQ(names, (Names{"hvagent", "hvStatG", "hvazl", "hvrboot"}));
  EXPECT_EQ(descriptions.size(), 4u);
  ASSERT_EQ(stats.size(), 17u);
  EXPECT_EQ(stats.front(), "Server.Name");
  EXPECT_EQ(stats.back(), "Replica.Docs.Deleted");
  EXPECT_EQ(writeInterval, 60);
  EXPECT_EQ(update, 5);

  ASSERT_EQ(docs_.writeStringList(global, "AddinTaskNames", {"agent", "StatG"}, errors), 0);
  ASSERT_EQ(docs_.getGlobalStringList(global, "AddinTaskNames", names, errors), 0);
  EXPECT_EQ(names, (Names{"agent", "StatG"}));
  // An emptied list must remain a present item. If the writer removed it, reading it back would
  // give 8, as for the unknown list below.
  ASSERT_EQ(docs_.writeStringList(global, "AddinTaskNames", {}, errors), 0);
  ASSERT_EQ(docs_.getGlobalStringList(global, "AddinTaskNames", names, errors), 0);
  EXPECT_TRUE(names.empty());
  names = {"kept"};
  // A missing item is reported by the code alone. The caller's list keeps its content and no
  // message is added.
  EXPECT_EQ(docs_.getGlobalStringList(global, "NoSuchList", names, errors), 8);
  EXPECT_EQ(names, Names{"kept"});
  EXPECT_TRUE(errors.empty());

  // A second global document: the view no longer holds exactly one.
  write(statdeftest::kDefsPath, "GlobalStatParams", {});
  OQDocument other;
  // A wrong number of global documents gives a code without a message. In the other database the
  // lookup itself fails, which gives 32 and two messages, the platform's among them.
  EXPECT_EQ(docs_.getGlobalDocument(db_, other, errors), 3);
  EXPECT_TRUE(errors.empty());

  ASSERT_EQ(statdeftest::qa::CreateDatabase(data_ + "/halvern/bare.qsf", "Bare", ""), 0u);
  OQDatabase bare = open("halvern/bare.qsf");
  EXPECT_EQ(docs_.getGlobalDocument(bare, other, errors), 32);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], msg(48));
}

TEST_F(StatDocs, MissingGlobalItemsEndTheReading) {
  const Items full = {{"AddinTaskNames", texts({"agent"})},
                      {"AddinTaskDescriptions", texts({"Agent"})},
                      {"QuilloStats", texts({"Mem.Free"})},
                      {"DBWriteInterval", numbers({30})},
                      {"InMemUpdateInterval", numbers({10})}};
  // Leaves out one item in each round and none in the last, where missing equals the size. The
  // items stand in the order in which they are loaded, and the checks depend on that.
  for (std::size_t missing = 0; missing <= full.size(); ++missing) {
    SCOPED_TRACE(missing);
    Items items = full;
    if (missing < full.size()) items.erase(items.begin() + static_cast<std::ptrdiff_t>(missing));
    OQDocument doc;
    ASSERT_EQ(db_.GetDocument(write(statdeftest::kDefsPath, "GlobalStatParams", items), doc), 0u);
    ASSERT_EQ(doc.Open(), 0u);
    // Start values that the documents do not contain, so each output tells whether the loading got
    // as far as its item.
    Names names = {"old"}, descriptions = {"old"}, stats = {"old"}, errors;
    std::int32_t writeInterval = -1, update = -1;
    const int code =
        docs_.loadGlobalDocumentFields(doc, names, descriptions, stats, writeInterval, update, errors);
    // The code is 9 plus the position of the missing item. Without QuilloStats, at position 2, it
    // is 11: names and descriptions are loaded, the statistics stay old and both intervals stay
    // -1.
    EXPECT_EQ(code, missing < full.size() ? static_cast<int>(9 + missing) : 0);
    EXPECT_EQ(names, missing > 0 ? Names{"agent"} : Names{"old"});
    EXPECT_EQ(descriptions, missing > 1 ? Names{"Agent"} : Names{"old"});
    EXPECT_EQ(stats, missing > 2 ? Names{"Mem.Free"} : Names{"old"});
    EXPECT_EQ(writeInterval, missing > 3 ? 30 : -1);
    EXPECT_EQ(update, missing > 4 ? 10 : -1);
    EXPECT_TRUE(errors.empty());
  }
}

}  // namespace
