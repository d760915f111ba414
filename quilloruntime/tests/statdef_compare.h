// Two statistic definitions compared field by field; with storedOnly, only the fields a definition document
// carries (the ordering only for a Difference, whose ordering alone is stored).
#pragma once
#include <gtest/gtest.h>

#include "hvnrt/hvBPMStatDef.h"

namespace statdeftest {

// The checks are EXPECT and not ASSERT, so one run reports every field that differs instead of
// stopping at the first.
inline void expectSameDefinition(const hvBPMStatDef& a, const hvBPMStatDef& b, bool storedOnly) {
  EXPECT_EQ(a.getName(), b.getName());
  EXPECT_EQ(a.getDesc(), b.getDesc());
  EXPECT_EQ(a.getType(), b.getType());
  // Only a's type decides whether the ordering counts. That is enough, because a different type in
  // b has already failed the check above. For a Summation with storedOnly set, two different
  // orderings pass; for a Difference they fail.
  if (!storedOnly || a.getType() == HVBPM_DIFFERENCE) {
    EXPECT_EQ(a.getOrdering(), b.getOrdering());
  }
  EXPECT_EQ(a.getServerList(), b.getServerList());
  EXPECT_EQ(a.getHVSubStats(), b.getHVSubStats());
  EXPECT_EQ(a.getQuilloSubStats(), b.getQuilloSubStats());
  EXPECT_EQ(a.getAPISubStatStr(), b.getAPISubStatStr());
  EXPECT_EQ(a.getAPISubStat(), b.getAPISubStat());
  EXPECT_EQ(a.getWriteDb(), b.getWriteDb());
  EXPECT_EQ(a.getWriteLS(), b.getWriteLS());
  EXPECT_EQ(a.getMailDeliveryRpt(), b.getMailDeliveryRpt());
  EXPECT_EQ(a.getViewType(), b.getViewType());
  EXPECT_EQ(a.getDbQuals(), b.getDbQuals());
  EXPECT_EQ(a.getUserQuals(), b.getUserQuals());
  EXPECT_EQ(a.getViewQuals(), b.getViewQuals());
  EXPECT_EQ(a.getAddinQuals(), b.getAddinQuals());
  EXPECT_EQ(a.getMiscQuals(), b.getMiscQuals());
  EXPECT_EQ(a.getCtrObjName(), b.getCtrObjName());
  EXPECT_EQ(a.getCtrInstName(), b.getCtrInstName());
  EXPECT_EQ(a.getCtrCtrName(), b.getCtrCtrName());
  EXPECT_EQ(a.getReplDelayDatabase(), b.getReplDelayDatabase());
  EXPECT_EQ(a.getThreshold(), b.getThreshold());
  EXPECT_EQ(a.getSizeThreshold(), b.getSizeThreshold());
  EXPECT_EQ(a.getCntThreshold(), b.getCntThreshold());
  EXPECT_EQ(a.getPublishInterval(), b.getPublishInterval());
  EXPECT_EQ(a.getKessraVersionMask(), b.getKessraVersionMask());
  // The position of this return separates the two modes. A getter added above it is compared in
  // both; one added below it is skipped for stored definitions without any message, so a field
  // that the document carries belongs above.
  if (storedOnly) return;
  EXPECT_EQ(a.getReportType(), b.getReportType());
  EXPECT_EQ(a.getStatus(), b.getStatus());
  EXPECT_EQ(a.wasInCycle(), b.wasInCycle());
  EXPECT_EQ(a.getNoteID(), b.getNoteID());
  EXPECT_EQ(a.getStatDataType(), b.getStatDataType());
  EXPECT_EQ(a.getStatUnitType(), b.getStatUnitType());
  EXPECT_EQ(a.getStatUnitReportType(), b.getStatUnitReportType());
}

}  // namespace statdeftest
