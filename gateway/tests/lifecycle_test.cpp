// The life cycle of both services through the service table: start, pause as a gate, continue,
// interrogate, stop (also while paused), controls that do not apply, and a start from a shell.
#include "servicetest.h"

namespace {
struct Program {
  const char* service;
  const char* program;
  const char* portSection;
  const char* log;
};
const Program kPrograms[] = {
    {"Halvern Messaging Center", "hvmcg", "Software\\Tarnwell\\Halvern\\mcg", "hvmsgsv.log"},
    {"Halvern Port Mapper", "hvpartsv", "Software\\Tarnwell\\Halvern\\Brevant\\PortMap", "hvpartsv.log"},
};

// GoogleTest finds this by argument-dependent lookup, so its messages name hvmcg or hvpartsv;
// without it a parameter prints as raw bytes.
void PrintTo(const Program& p, std::ostream* os) {
  *os << p.program;
}

class LifeCycle : public gwtest::ServiceTest, public ::testing::WithParamInterface<Program> {
 protected:
  // The base goes first because it makes the root and the log directory. The port must be written
  // before a test starts the service.
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(hvtest::writeHiveNumber(GetParam().portSection, "Port", gwtest::freeTcpPort()));
    install(GetParam().service, GetParam().program);
  }
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a Status. A refused control marks the test failed and the caller still
  // gets a Status.
  os::svc::Status control(std::uint32_t code) {
    os::svc::Status after;
    EXPECT_EQ(os::svc::control(GetParam().service, code, &after), os::err::kOk) << code;
    return after;
  }
};
using os::svc::State;
}  // namespace

TEST_P(LifeCycle, RunsPausesContinuesAndStops) {
  const std::string name = GetParam().service;
  startRunning(name);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query(name, s), os::err::kOk);
  EXPECT_EQ(s.type, 16u);
  EXPECT_EQ(s.controlsAccepted, 7u);
  EXPECT_EQ(s.checkPoint, 0u);
  const std::uint32_t pid = s.pid;

  // The rows run in order on one running service, so each depends on the controls before it. The
  // state listed is the one reported: after a pause, Interrogate still yields Running.
  struct Step {
    std::uint32_t control;
    State after;
    const char* why;
  } steps[] = {
      {os::svc::Continue, State::Running, "continue while running reports the state again"},
      {os::svc::Shutdown, State::Running, "shutdown is left unanswered"},
      {os::svc::Pause, State::Paused, "pause"},
      {os::svc::Pause, State::Paused, "pause while paused reports the state again"},
      {os::svc::Continue, State::Running, "continue"},
      {os::svc::Pause, State::Paused, "pause again"},
      {os::svc::Interrogate, State::Running, "interrogate reports running, also while paused"},
      {os::svc::Continue, State::Running, "continue after the interrogate"},
  };
  for (const Step& step : steps) {
    os::svc::Status after = control(step.control);
    EXPECT_EQ(after.state, step.after) << step.why;
    EXPECT_EQ(after.controlsAccepted, 7u) << step.why;
    EXPECT_EQ(after.checkPoint, 0u) << step.why;
  }
  EXPECT_EQ(os::svc::control(name, 77), os::err::kInvalidServiceControl);

  stopService(name);
  ASSERT_EQ(os::svc::query(name, s), os::err::kOk);
  EXPECT_EQ(s.win32ExitCode, 0u);
  EXPECT_EQ(s.serviceExitCode, 0u);
  // Signal 0 delivers nothing and only asks whether the process exists. The check polls because
  // Stopped may be reported before the process is gone, and an exited process counts as existing
  // until it is reaped.
  EXPECT_TRUE(gwtest::waitUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  EXPECT_EQ(os::svc::control(name, os::svc::Stop), os::err::kServiceNotActive);
  EXPECT_TRUE(logHas(GetParam().log, "======> Received STOP command from SCM"));
}

TEST_P(LifeCycle, StopWhilePausedEnds) {
  const std::string name = GetParam().service;
  startRunning(name);
  EXPECT_EQ(control(os::svc::Pause).state, State::Paused);
  stopService(name);
  // It starts again, in order.
  startRunning(name);
  stopService(name);
}

TEST_P(LifeCycle, FromAShellEndsWithNotAService) {
  std::string errors;
  // An exit status keeps only the low byte, 1510 - 5 * 256 = 230, so the full code is looked for
  // on standard error.
  EXPECT_EQ(gwtest::runFromShell(GetParam().program, errors, rootPath()), 1510 & 0xFF);
  EXPECT_NE(errors.find("(1510)"), std::string::npos) << errors;
}

// Test names take the program because GoogleTest does not allow the spaces in the service names.
INSTANTIATE_TEST_SUITE_P(Gateway, LifeCycle, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.program); });
