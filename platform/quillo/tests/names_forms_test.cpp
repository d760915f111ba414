// Name forms: canonical, abbreviated, with a template, and the calls' buffer rules.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>

#include <cstring>
#include <string>

namespace {

// Runs a table of names through DNCanonicalize and DNAbbreviate and compares both outputs with the
// expected strings, then checks empty input, a shared buffer and short output. A null templ in a
// table row goes straight to the calls and means no template.
struct FormCase {
  const char* in;
  const char* templ;
  const char* canonical;
  const char* abbreviated;
};

TEST(NameForms, CanonicalAndAbbreviatedForms) {
  const FormCase cases[] = {
      {"Ann Archer/Acme", nullptr, "CN=Ann Archer/O=Acme", "Ann Archer/Acme"},
      {"Bob/Sales/Acme", nullptr, "CN=Bob/OU=Sales/O=Acme", "Bob/Sales/Acme"},
      {"Bob/Sales/East/Acme/DE", nullptr, "CN=Bob/OU=Sales/OU=East/O=Acme/C=DE", "Bob/Sales/East/Acme/DE"},
      {"Bob/DE", nullptr, "CN=Bob/O=DE", "Bob/DE"},  // two letters with only two components: organisation
      {"CN=Ann/O=Acme", nullptr, "CN=Ann/O=Acme", "Ann/Acme"},
      {"cn=Ann/ou=Sales/o=Acme/c=US", nullptr, "cn=Ann/ou=Sales/o=Acme/c=US", "Ann/Sales/Acme/US"},
      {"Flat", nullptr, "Flat", "Flat"},
      {"ann@acme.test", nullptr, "ann@acme.test", "ann@acme.test"},
      {"Ann", "CN=Alpha/OU=East/O=Acme", "CN=Ann/OU=East/O=Acme", "Ann/East/Acme"},
      {"Ann/Other", "CN=Alpha/O=Acme", "CN=Ann/O=Other", "Ann/Other"},  // template only for flat names
  };
  for (const auto& c : cases) {
    char out[256];
    uint16_t len = 0;
    ASSERT_EQ(DNCanonicalize(0, c.templ, c.in, out, sizeof out, &len), 0) << c.in;
    EXPECT_STREQ(out, c.canonical) << c.in;
    // The reported length leaves out the terminating null.
    EXPECT_EQ(len, std::strlen(c.canonical));
    ASSERT_EQ(DNAbbreviate(0, c.templ, c.in, out, sizeof out, nullptr), 0) << c.in;
    EXPECT_STREQ(out, c.abbreviated) << c.in;
  }
}

TEST(NameForms, EmptyNameIsInvalid) {
  char out[64] = "x";
  EXPECT_EQ(DNCanonicalize(0, nullptr, "", out, sizeof out, nullptr), 817);
  // A name of blanks counts as empty and gives 817, while a null pointer gives 266.
  EXPECT_EQ(DNAbbreviate(0, nullptr, "   ", out, sizeof out, nullptr), 817);
  EXPECT_EQ(DNAbbreviate(0, nullptr, nullptr, out, sizeof out, nullptr), 266);
}

TEST(NameForms, SameBufferAndShortOutput) {
  char buf[64] = "CN=Ann Archer/OU=Sales/O=Acme";
  // Input and output are the same buffer here, so the call must not overwrite text it still has to
  // read.
  ASSERT_EQ(DNAbbreviate(0, nullptr, buf, buf, sizeof buf, nullptr), 0);
  EXPECT_STREQ(buf, "Ann Archer/Sales/Acme");
  char small[5];
  uint16_t len = 99;
  // A short buffer is no error: five bytes hold "CN=A" and the null, and len becomes 4, the length
  // written, not the 13 of the whole name.
  ASSERT_EQ(DNCanonicalize(0, nullptr, "Ann/Acme", small, sizeof small, &len), 0);
  EXPECT_STREQ(small, "CN=A");
  EXPECT_EQ(len, 4);
}

}  // namespace
