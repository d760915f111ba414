// Evaluation: the per-cycle work of a monitor thread, whether a trigger is due, the processing routine of
// each kind with the agent's own Application and User evaluators, the fire decision and the state
// maintenance that sends the cleared notification.
#pragma once
#include <quillo/ocppq801.h>

#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "hvnrt/hvtrigger.h"
#include "outcome.h"

int RunCycle(int thread, OQQuilloSession& session);
// 0 when the task must stop; 9 not due; else trueThisCycle of the current state (0 without one).
std::int16_t EvaluateTrigger(trigger_info* trigger, int thread, const char* slotDatabase,
                             trigger_info** sharedList, int mayShare, OQQuilloSession& session);
bool IsTriggerDue(const trigger_info* trigger);
bool IsInTimeWindow(const TIMEDATE& begin, const TIMEDATE& end);
bool IsTodaySelected(const char* days);
void TraverseStatistics(trigger_info* trigger, int thread, const char* slotDatabase,
                        OQQuilloSession& session);
int CountApplicationInstances(trigger_info* trigger);
// The exit code of the User condition's program (-1 not started; kUserProgramEnded when it was ended: it ran
// past "User Program Timeout (seconds)", or on after the stop request for the shutdown's wait).
int RunUserProgram(trigger_info* trigger, int mode, int wait);
inline constexpr int kUserProgramEnded = INT_MIN;
// The shutdown's wait for the agent's threads: a User program still running when the stop request came is
// ended after it.
inline constexpr std::uint32_t kShutdownWaitMs = 6000;

// The programs of User triggers and of User conditions of Compound triggers that an evaluation is about to
// run, run before the trigger table is locked, since a program may take its whole time-out. While a set is
// in scope on a thread (UserProgramScope), the User evaluator of that thread takes its results from it, and
// runs a program it does not find there itself.
struct UserProgramRuns {
  struct Run {
    std::string description;
    int code = 0;
  };
  std::map<std::pair<std::uint32_t, std::string>, Run> runs;  // by the trigger's note id and the program
};
// Adds the programs of the trigger when an evaluation now would run them (due, its first state idle); under
// the trigger table and row locks for a live trigger.
void CollectUserPrograms(const trigger_info* trigger, UserProgramRuns& programs);
// Runs every collected program, holding no lock.
void RunUserPrograms(UserProgramRuns& programs);
class UserProgramScope {
 public:
  explicit UserProgramScope(const UserProgramRuns& programs);
  ~UserProgramScope();
  UserProgramScope(const UserProgramScope&) = delete;
  UserProgramScope& operator=(const UserProgramScope&) = delete;

 private:
  const UserProgramRuns* previous_;
};
int CanShareLogScan(trigger_info* trigger, int thread, int mayShare, trigger_info* listHead);
// Sets the agent's own evaluators (Application, User) where none is registered.
void RegisterOwnEvaluators();
