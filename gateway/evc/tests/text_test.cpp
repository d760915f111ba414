// The console's event text and evcsend's words: which parts an event gives, how its bytes are cleaned, the
// words of the secure mode, and that evcsend reads them back into the text of the normal mode.
#include <gtest/gtest.h>

#include "gateway/evctext.h"

namespace {
using namespace std::string_literals;

// Sets every field, with quotes inside the message and a blank inside the second slot's value, so
// the tests below show that neither is escaped in the text nor splits a word.
evc::EventFields full() {
  evc::EventFields f;
  f.eventClass = "HV_FILE_EVENT";
  f.subSource = "Monitor";
  f.hostName = "mail1";
  f.adapterHost = "127.0.0.1";
  f.status = "OPEN";
  f.severity = "CRITICAL";
  f.message = "disk \"D\" is full";
  f.slots = "file='/data/mail.qsf';\napplication='q server';\n";
  return f;
}

TEST(EvcText, PartsOfTheEventText) {
  evc::EventFields noHost = full();
  // An empty host still gives the line "hostname=;", while an empty sub-source or slot text gives
  // no line at all.
  noHost.hostName.clear();
  noHost.subSource.clear();
  noHost.slots.clear();
  struct Case {
    const char* what;
    evc::EventFields fields;
    std::string text;
  } cases[] = {
      {"the empty event", {}, "HV_GENERIC_EVENT;\nsource=Halvern;\nhostname=;\nEND\n\x01"},
      {"every field", full(),
       "HV_FILE_EVENT;\nsource=Halvern;\nsub_source=\"Monitor\";\nhostname=mail1;\nadapter_host=127.0.0.1;\n"
       "status=OPEN;\nseverity=CRITICAL;\nmsg=\"disk \"D\" is full\";\nfile='/data/mail.qsf';\n"
       "application='q server';\nEND\n\x01"},
      {"no host, sub-source or slots", noHost,
       "HV_FILE_EVENT;\nsource=Halvern;\nhostname=;\nadapter_host=127.0.0.1;\nstatus=OPEN;\nseverity="
       "CRITICAL;\n"
       "msg=\"disk \"D\" is full\";\nEND\n\x01"},
  };
  for (const Case& c : cases) EXPECT_EQ(evc::eventText(evc::cleaned(c.fields)), c.text) << c.what;
}

TEST(EvcText, NoByteOfAFieldEndsOrSplitsTheEvent) {
  evc::EventFields f;
  f.eventClass = "HV_FILE_EVENT\nforged=1";
  f.hostName = "mail1\r\nseverity=FATAL";
  // The s suffix makes the literal a std::string of its full length; as a plain C string it would
  // end at the NUL and that byte would never be tested.
  f.message = "line one\nline two\x01HV_FORGED;\nEND\n\x01\0"s;
  f.slots = "file='a\x01'b';\n";
  const std::string text = evc::eventText(evc::cleaned(f));
  // Line breaks become blanks in the class and the host, one for each byte, so "\r\n" gives two.
  // The message and the slots keep theirs, and lose only \x01 and NUL to blanks.
  EXPECT_EQ(text, std::string("HV_FILE_EVENT forged=1;\nsource=Halvern;\nhostname=mail1  severity=FATAL;\n"
                              "msg=\"line one\nline two HV_FORGED;\nEND\n  \";\nfile='a 'b';\nEND\n\x01"));
  // find gives the first match, so a first terminator at the last byte also proves that it is the
  // only one.
  EXPECT_EQ(text.find('\x01'), text.size() - 1);
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

// The message and the severity travel as options, the other fields as name=value words, and the
// class and the source as the last two words. Each expected string is one argument, so blanks and
// quotes need no escaping.
TEST(EvcText, TheWordsOfTheSecureMode) {
  evc::EventFields quoted = full();
  quoted.message = "say \"hi\" & leave; now";
  evc::EventFields bare;
  bare.message = "only a message";
  struct Case {
    const char* what;
    evc::EventFields fields;
    std::vector<std::string> words;
  } cases[] = {
      {"every field, quotes, ampersands and blanks in one argument",
       quoted,
       {"-f", "/etc/evc.conf", "-m", "say \"hi\" & leave; now", "-r", "CRITICAL", "sub_source=Monitor",
        "hostname=mail1", "adapter_host=127.0.0.1", "status=OPEN", "file='/data/mail.qsf'",
        "application='q server'", "HV_FILE_EVENT", "Halvern"}},
      {"an empty host gives no word",
       bare,
       {"-f", "/etc/evc.conf", "-m", "only a message", "HV_GENERIC_EVENT", "Halvern"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evc::senderArguments("/etc/evc.conf", evc::cleaned(c.fields)), c.words) << c.what;
}

TEST(EvcText, EvcsendReadsTheWordsBackIntoTheSameText) {
  evc::EventFields quoted = full();
  quoted.message = "say \"hi\" & leave; now";
  evc::EventFields statusLikeSlot;
  // A slot named like a field gives a word of the same shape as the field's own, "status='a slot'"
  // beside "status=OPEN"; reading it back must still build the same text.
  statusLikeSlot.slots = "status='a slot';\n";
  for (const evc::EventFields& f : {full(), quoted, evc::EventFields{}, statusLikeSlot}) {
    const evc::EventFields clean = evc::cleaned(f);
    std::string error;
    const auto call = evc::readSenderArguments(evc::senderArguments("/etc/evc.conf", clean), error);
    ASSERT_TRUE(call) << error;
    EXPECT_EQ(call->configFile, "/etc/evc.conf");
    // The texts are compared and not the fields, so it does not matter in which field a word lands
    // as long as the event reads the same.
    EXPECT_EQ(evc::eventText(call->fields), evc::eventText(clean));
  }
}

// The last two words are the class and the source: with "-f x.conf" taken off, the first case has
// one word left, and in the last case "word" stands before them, where a name=value word is due.
TEST(EvcText, WordsThatDoNotFit) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-f", "x.conf", "HV_FILE_EVENT"}, "the event class and the source are missing"},
      {{"-m"}, "option -m needs a value"},
      {{"-x", "C", "S"}, "unknown option -x"},
      {{"word", "C", "S"}, "not a name=value word: word"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(evc::readSenderArguments(c.args, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
