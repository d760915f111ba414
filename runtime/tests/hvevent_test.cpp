/*
 * Exercises MessageProperties, a set of key/value strings, and the event classes that fill and
 * read it. The first tests pin the text form: "001", one more byte, then entries of key, GS, value
 * and RS. The later ones move data from an event through GetProperties into a set and through
 * SetProperties into another event, where the getters show what arrived. Sets are compared by
 * their marshalled text.
 */
#include "hvrt/hvevent.h"

#include <gtest/gtest.h>

#include <string>

namespace {
const std::string RS(1, '\x1e'), GS(1, '\x1d');

// Drops the status on purpose: an empty set returns MP_EMPTY but still yields the header as its
// body.
std::string marshalled(MessageProperties p) {
  std::string body;
  p.Marshall(body);
  return body;
}
}  // namespace

TEST(MessageProperties, MarshallsInByteOrder) {
  MessageProperties p;
  p.SetValue("<TYPE>", "<SMNP>");
  p.SetValue("<MESSAGE>", "disk full");
  // The old text must be gone afterwards: Marshall replaces the body, it does not append.
  std::string body = "stale";
  EXPECT_EQ(p.Marshall(body), MP_OK);
  EXPECT_EQ(body, "001" + RS + "<MESSAGE>" + GS + "disk full" + RS + "<TYPE>" + GS + "<SMNP>" + RS);
}

TEST(MessageProperties, KeysSortByteWise) {
  MessageProperties p;
  // Bytes compare as unsigned: B (0x42), a (0x61), then 0xe9 last. With signed chars 0xe9 would
  // come first. A prefix sorts before the longer key, a before ab.
  for (const char* k : {"b", "ab", "a", "B", "\xe9"}) p.SetValue(k, "v");
  EXPECT_EQ(marshalled(p), "001" + RS + "B" + GS + "v" + RS + "a" + GS + "v" + RS + "ab" + GS + "v" + RS +
                               "b" + GS + "v" + RS + "\xe9" + GS + "v" + RS);
}

TEST(MessageProperties, EmptySet) {
  MessageProperties p;
  std::string body;
  EXPECT_EQ(p.Marshall(body), MP_EMPTY);
  EXPECT_EQ(body, "001" + RS);
  // The text of an empty set reads back as MP_OK although the set stays empty. The bare "001",
  // without the byte after it, gives MP_EMPTY instead.
  EXPECT_EQ(p.UnMarshall(body), MP_OK);
  EXPECT_EQ(p.Marshall(body), MP_EMPTY);
}

TEST(MessageProperties, UnMarshallResults) {
  struct Case {
    std::string body;
    mp_status status;
    std::string after;  // marshalled form of the set afterwards
  } cases[] = {
      {"", MP_BAD_FORMAT, "001" + RS},
      {"00", MP_BAD_FORMAT, "001" + RS},
      {"002" + RS + "k" + GS + "v" + RS, MP_BAD_VERSION, "001" + RS},
      {"001", MP_EMPTY, "001" + RS},
      // Any byte may stand after the version.
      {"001X" + std::string("k") + GS + "v" + RS, MP_OK, "001" + RS + "k" + GS + "v" + RS},
      // A last entry without its terminator fails; the entries before it stay.
      {"001" + RS + "a" + GS + "1" + RS + "b" + GS + "2", MP_BAD_FORMAT, "001" + RS + "a" + GS + "1" + RS},
      {"001" + RS + "a" + GS + "1" + RS + "junk", MP_BAD_FORMAT, "001" + RS + "a" + GS + "1" + RS},
      // The first of two equal keys wins.
      {"001" + RS + "<TYPE>" + GS + "x" + RS + "<TYPE>" + GS + "y" + RS, MP_OK,
       "001" + RS + "<TYPE>" + GS + "x" + RS},
  };
  for (const Case& c : cases) {
    MessageProperties p;
    EXPECT_EQ(p.UnMarshall(c.body), c.status) << c.body;
    EXPECT_EQ(marshalled(p), c.after) << c.body;
  }
}

TEST(MessageProperties, UnMarshallKeepsExistingValues) {
  MessageProperties p;
  p.SetValue("<TYPE>", "<SMNP>");
  // A second SetValue for a key returns MP_OK but keeps the first value, so the status does not
  // tell whether the value was stored.
  EXPECT_EQ(p.SetValue("<TYPE>", "<VRX>"), MP_OK);
  EXPECT_EQ(p.UnMarshall("001" + RS + "<TYPE>" + GS + "<NTLOG>" + RS + "x" + GS + "1" + RS), MP_OK);
  std::string v;
  EXPECT_EQ(p.GetValue("<TYPE>", v), MP_OK);
  EXPECT_EQ(v, "<SMNP>");
  v = "untouched";
  EXPECT_EQ(p.GetValue("missing", v), MP_NOT_FOUND);
  EXPECT_EQ(v, "untouched");
}

TEST(MessageProperties, RoundTripWithAwkwardBytes) {
  MessageProperties p;
  p.SetValue("", "empty key");
  p.SetValue("empty value", "");
  // A key runs to the next GS and a value to the next RS, so a key may hold RS and a value may
  // hold GS. A reader that cut the body at RS first would split this key in two.
  p.SetValue("key" + RS + "with rs", "value" + GS + "with gs");
  p.SetValue("line", "a\nb\tc");
  std::string body = marshalled(p);
  MessageProperties q;
  EXPECT_EQ(q.UnMarshall(body), MP_OK);
  EXPECT_EQ(marshalled(q), body);
  std::string v;
  EXPECT_EQ(q.GetValue("key" + RS + "with rs", v), MP_OK);
  EXPECT_EQ(v, "value" + GS + "with gs");
}

TEST(MessageProperties, CopyAndAssign) {
  MessageProperties p;
  p.SetValue("a", "1");
  MessageProperties q(p);
  MessageProperties r;
  r.SetValue("z", "9");
  // r holds z beforehand, so the match with p shows that assignment replaces entries instead of
  // merging them.
  r = p;
  const MessageProperties& self = r;
  // A self-assignment must keep the entries; a copy that cleared its target first would lose them.
  r = self;
  EXPECT_EQ(marshalled(q), marshalled(p));
  EXPECT_EQ(marshalled(r), marshalled(p));
  r.ClearProperties();
  EXPECT_EQ(marshalled(r), "001" + RS);
}

TEST(Events, NewEventsCarryOnlyTheirType) {
  VRXEvent v;
  SNMPEvent s;
  NTLogEvent n;
  BaseEvent b;
  MessageProperties pv, ps, pn, pb;
  v.GetProperties(pv);
  s.GetProperties(ps);
  n.GetProperties(pn);
  b.GetProperties(pb);
  EXPECT_EQ(marshalled(pv), "001" + RS + "<TYPE>" + GS + "<VRX>" + RS);
  EXPECT_EQ(marshalled(ps), "001" + RS + "<TYPE>" + GS + "<SMNP>" + RS);
  EXPECT_EQ(marshalled(pn), "001" + RS + "<TYPE>" + GS + "<NTLOG>" + RS);
  EXPECT_EQ(marshalled(pb), "001" + RS);
}

TEST(Events, VRXRoundTrip) {
  VRXEvent v;
  v.SetMessage("server down");
  v.SetFrom("agent1");
  v.SetEventClass("QuilloServer");
  v.SetSeverity("CRITICAL");
  v.SetStatus("OPEN");
  v.SetSubSource("sub");
  v.SetAdapterHostName("adapter");
  v.SetHostName("host");
  v.AddSlot("db", "names.qsf");
  MessageProperties p;
  v.GetProperties(p);

  VRXEvent w;
  // The old severity must give way to the one from the set.
  w.SetSeverity("stale");
  ASSERT_TRUE(w.SetProperties(p));
  std::string t;
  w.GetMessageA(t);
  EXPECT_EQ(t, "server down");
  w.GetFrom(t);
  EXPECT_EQ(t, "agent1");
  w.GetEventClass(t);
  EXPECT_EQ(t, "QuilloServer");
  w.GetSeverity(t);
  EXPECT_EQ(t, "CRITICAL");
  w.GetStatus(t);
  EXPECT_EQ(t, "OPEN");
  w.GetSubSource(t);
  EXPECT_EQ(t, "sub");
  w.GetAdapterHostName(t);
  EXPECT_EQ(t, "adapter");
  w.GetHostName(t);
  EXPECT_EQ(t, "host");
  EXPECT_TRUE(w.GetSlots(t));
  // GetSlots hands back one text with a line for each slot, not separate pairs.
  EXPECT_EQ(t, "db='names.qsf';\n");
}

TEST(Events, EmptyFieldsAreLeftOutAndReadBackEmpty) {
  NTLogEvent n;
  n.SetComputer("");
  n.SetCategory("Mail");
  MessageProperties p;
  n.GetProperties(p);
  std::string v;
  // An empty field is not written, so a reader cannot tell it from one that was not set.
  EXPECT_EQ(p.GetValue("<COMPUTER>", v), MP_NOT_FOUND);
  NTLogEvent m;
  m.SetComputer("old");
  ASSERT_TRUE(m.SetProperties(p));
  m.GetComputer(v);
  // The key is absent from the set, yet the old value must go; skipping absent keys would leave
  // "old" here.
  EXPECT_EQ(v, "");
  m.GetCategory(v);
  EXPECT_EQ(v, "Mail");
}

TEST(Events, WrongTypeReplacesBaseFieldsOnly) {
  VRXEvent v;
  v.SetMessage("m");
  v.SetFrom("f");
  MessageProperties p;
  v.GetProperties(p);
  SNMPEvent s;
  s.SetPriority("2");
  s.SetEnterpriseID("1.3.6.1");
  // False does not mean unchanged: type and message are taken from the set before the wrong type
  // is reported, while priority and enterprise ID keep their values.
  EXPECT_FALSE(s.SetProperties(p));
  std::string t;
  s.GetType(t);
  EXPECT_EQ(t, "<VRX>");
  s.GetMessageA(t);
  EXPECT_EQ(t, "m");
  s.GetPriority(t);
  EXPECT_EQ(t, "2");
  s.GetEnterpriseID(t);
  EXPECT_EQ(t, "1.3.6.1");
}

TEST(Events, MissingTypeFailsEveryKindButBase) {
  MessageProperties p;
  p.SetValue("<MESSAGE>", "x");
  VRXEvent v;
  SNMPEvent s;
  NTLogEvent n;
  BaseEvent b;
  b.SetType("old");
  EXPECT_FALSE(v.SetProperties(p));
  EXPECT_FALSE(s.SetProperties(p));
  EXPECT_FALSE(n.SetProperties(p));
  EXPECT_TRUE(b.SetProperties(p));
  std::string t = "x";
  v.GetType(t);
  EXPECT_EQ(t, "");
  b.GetType(t);
  EXPECT_EQ(t, "");
}

TEST(Events, AddSlotQuoting) {
  // A quote is added only at an end that lacks one. A lone quote counts as both the first and the
  // last character, so nothing is added and the line is n=';
  struct Case {
    std::string value, line;
  } cases[] = {
      {"", "n='';\n"},    {"v", "n='v';\n"},  {"'v'", "n='v';\n"},
      {"'v", "n='v';\n"}, {"v'", "n='v';\n"}, {"'", "n=';\n"},
  };
  for (const Case& c : cases) {
    VRXEvent e;
    e.AddSlot("n", c.value);
    std::string s;
    e.GetSlots(s);
    EXPECT_EQ(s, c.line) << c.value;
  }
}

TEST(Events, AddSlotsParsesPairs) {
  // A name runs to the next '=', its value to the next ';' or the end. So x;a=1 has the name x;a,
  // a=x=y has the value x=y, and tail, with no '=', is dropped although the call returns true.
  // Blanks are kept.
  struct Case {
    std::string list, slots;
  } cases[] = {
      {"a=1;b=2;", "a='1';\nb='2';\n"},
      {"a=1;b=2", "a='1';\nb='2';\n"},
      {"x;a=1", "x;a='1';\n"},
      {"a=1;tail", "a='1';\n"},
      {"a=x=y", "a='x=y';\n"},
      {" a = 1 ", " a =' 1 ';\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    VRXEvent e;
    EXPECT_TRUE(e.AddSlots(c.list));
    std::string s;
    e.GetSlots(s);
    EXPECT_EQ(s, c.slots) << c.list;
  }
}

TEST(Events, CopyAssignmentCopiesType) {
  SNMPEvent a, b;
  a.SetType("<OTHER>");
  a.SetPriority("3");
  // The type set by hand must travel with the copy; a copy that kept its class default would read
  // <SMNP>.
  b = a;
  std::string t;
  b.GetType(t);
  EXPECT_EQ(t, "<OTHER>");
  b.GetPriority(t);
  EXPECT_EQ(t, "3");
  SNMPEvent c(a);
  c.GetType(t);
  EXPECT_EQ(t, "<OTHER>");
}
