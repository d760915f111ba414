/*
 * Exercises the environment at two levels: the process table, through set, get, unset and expand,
 * and a Block, which starts as a snapshot of that table and is then edited on its own. Edits to
 * the block must show in its entries and must not reach the process. Expansion reads the process
 * table, so its test first puts the variables it names into a known state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "os/env.h"
#include "os/root.h"
#include "testing/fixture.h"

namespace env = os::env;

class Env : public hvtest::RootTest {};

TEST_F(Env, SetGetUnsetAndBlocks) {
  ASSERT_EQ(env::set("HV_ENV_TEST", "one"), 0u);
  EXPECT_EQ(env::get("HV_ENV_TEST").value_or(""), "one");
  EXPECT_EQ(env::get("hv_env_test"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(env::set("", "x"), 87u);
  EXPECT_EQ(env::set("A=B", "x"), 87u);

  env::Block b = env::Block::current();
  EXPECT_EQ(b.get("HV_ENV_TEST").value_or(""), "one");
  b.set("HV_ENV_CHILD", "2");
  b.unset("HV_ENV_TEST");
  auto entries = b.entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "HV_ENV_CHILD=2"), entries.end());
  EXPECT_EQ(std::find(entries.begin(), entries.end(), "HV_ENV_TEST=one"), entries.end());
  EXPECT_EQ(env::get("HV_ENV_CHILD"), std::nullopt);  // the block is separate from the process table

  ASSERT_EQ(env::unset("HV_ENV_TEST"), 0u);
  EXPECT_EQ(env::get("HV_ENV_TEST"), std::nullopt);
}

TEST_F(Env, Expand) {
  env::set("HV_A", "alpha");
  // With SystemRoot and TEMP unset, their expansions can only come from the fallbacks in the
  // table: the root's system directory and TMPDIR.
  env::unset("SystemRoot");
  env::unset("TEMP");
  env::unset("HV_UNKNOWN");
  std::string tmp = env::get("TMPDIR").value_or("/tmp");
  if (tmp.empty()) tmp = "/tmp";
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"x%HV_A%y", "xalphay"},
      {"%HV_UNKNOWN%/%HV_A%", "%HV_UNKNOWN%/alpha"},
      {"100% sure", "100% sure"},
      {"%%", "%%"},
      {"%SystemRoot%\\snmptrap.msg", os::root::path() + "/system\\snmptrap.msg"},
      {"%TEMP%/c", tmp + "/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(env::expand(c.in), c.want) << c.in;
}
