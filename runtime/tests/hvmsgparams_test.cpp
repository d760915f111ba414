/*
 * Checks how GetPagerParams and GetSNMPParams fill a record of the caller from the settings. The
 * tests load the record with known content first, so they can tell a default that was written from
 * a field that was left alone. Then they store settings and read them back, including empty and
 * overlong ones.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "hvrt/hvpage.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsnmp.h"
#include "testing/fixture.h"

class MsgParams : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    SetSolution(HV_COMPONENT_MONITOR, 1);
  }
};

TEST_F(MsgParams, PagerDefaults) {
  PageRequest rq;
  // The fill pattern makes a field that the call does not write stand out against the expected
  // defaults.
  std::memset(&rq, 0x55, sizeof rq);
  std::strcpy(rq.message, "kept");
  rq.trace = 1;
  EXPECT_EQ(GetPagerParams(&rq), 0);
  EXPECT_STREQ(rq.hostName, "localhost");
  EXPECT_EQ(rq.port, 21370);
  EXPECT_EQ(rq.connectTimeout, 300);
  EXPECT_EQ(rq.replyTimeout, 120);
  EXPECT_EQ(rq.maxPageLength, 0);
  EXPECT_EQ(rq.trace, 0);
  for (const char* f :
       {rq.commPort, rq.pagingNumber, rq.pagerId, rq.initString, rq.dialType, rq.password, rq.portSpeedText})
    EXPECT_STREQ(f, "~");
  // Here a missing value gives an empty string, not "~". When set, the value gets "~" in front, so
  // "#" is read as "~#".
  EXPECT_STREQ(rq.termination, "");
  EXPECT_STREQ(rq.message, "kept");
}

TEST_F(MsgParams, PagerSettings) {
  SetParamString("Paging Server (TCP/IP Name)", "pager1", "Paging");
  SetParamString("Comm Port", "COM3", "Paging");
  SetParamString("Pager ID", "", "Paging");  // empty counts as missing
  SetParamString("Termination String", "#", "Paging");
  SetParamString("Paging Number", std::string(100, '9').c_str(), "Paging");
  SetParamInt("Port Speed", 2400, "Paging");
  SetParamInt("Port Number", 4000, "Paging");
  PageRequest rq{};
  GetPagerParams(&rq);
  EXPECT_STREQ(rq.hostName, "pager1");
  EXPECT_STREQ(rq.commPort, "COM3");
  EXPECT_STREQ(rq.pagerId, "~");
  EXPECT_STREQ(rq.termination, "~#");
  // Of the 100 digits stored, the first 63 are kept.
  EXPECT_EQ(std::strlen(rq.pagingNumber), 63u);
  EXPECT_EQ(rq.portSpeed, 2400);
  EXPECT_STREQ(rq.portSpeedText, "2400");
  EXPECT_EQ(rq.port, 4000);
}

TEST_F(MsgParams, SnmpSettings) {
  SnmpTrapRecord r{};
  // Socket and enterprise ID have no default: without a setting they keep what the caller put in.
  r.socket = 17;
  std::strcpy(r.enterpriseId, "1.3.6.1.4.1.9");
  EXPECT_EQ(GetSNMPParams(&r), 0);
  EXPECT_STREQ(r.communityName, "public");
  EXPECT_STREQ(r.hostName, "localhost");
  EXPECT_EQ(r.priority, 4);
  EXPECT_EQ(r.socket, 17);
  EXPECT_STREQ(r.enterpriseId, "1.3.6.1.4.1.9");

  SetParamString("Community name", "private", "SNMP");
  SetParamString("Enterprise ID", "1.3.6.1.4.1.55555", "SNMP");
  SetParamInt("Socket", 162, "SNMP");
  SetParamInt("Default Priority", 2, "SNMP");
  GetSNMPParams(&r);
  EXPECT_STREQ(r.communityName, "private");
  EXPECT_STREQ(r.enterpriseId, "1.3.6.1.4.1.55555");
  EXPECT_EQ(r.socket, 162);
  EXPECT_EQ(r.priority, 2);
}
