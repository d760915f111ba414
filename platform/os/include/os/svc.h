// Services: a service table in the hive (SYSTEM\CurrentControlSet\Services) and run state under
// root/services. Controllers start, control and query services; a service program runs the dispatcher,
// which starts the service main and delivers controls to the registered handler.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/err.h"

namespace os::svc {
enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  Running = 3,
  StopPending = 4,
  PausePending = 5,
  ContinuePending = 6,
  Paused = 7
};
enum Control : std::uint32_t { Stop = 1, Pause = 2, Continue = 3, Interrogate = 4, Shutdown = 5 };
enum Accept : std::uint32_t { AcceptStop = 1, AcceptPauseContinue = 2, AcceptShutdown = 4 };
enum Type : std::uint32_t { OwnProcess = 16, SharedProcess = 32 };
enum class StartType : std::uint32_t { Auto = 1, Demand = 2, Disabled = 3 };
struct Status {
  std::uint32_t type = OwnProcess;
  State state = State::Stopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0, serviceExitCode = 0, checkPoint = 0, waitHint = 0, pid = 0;
};
struct Config {
  std::string name, displayName, imagePath, account;
  std::uint32_t type = OwnProcess;
  StartType startType = StartType::Demand;
};

// controller side
OS_API Result install(const Config&);         // 1506 exists
OS_API Result remove(std::string_view name);  // 1501; running: marked, 1507 for later starts
OS_API Result start(std::string_view name, const std::vector<std::string>& args = {});
OS_API Result control(std::string_view name, std::uint32_t control, Status* after = nullptr);
OS_API Result query(std::string_view name, Status& out);  // 1501
OS_API Result queryConfig(std::string_view name, Config& out);
struct Entry {
  std::string name, displayName;
  Status status;
};
enum class Filter { Active, Inactive, All };
// Batches of at most batchBytes (64 + name + display name per entry): 0 last batch, 234 more follow.
OS_API Result enumerate(Filter, std::uint32_t typeMask, std::size_t batchBytes, std::uint32_t& resume,
                        std::vector<Entry>& out);
OS_API std::optional<std::string> nameFromDisplayName(std::string_view);
OS_API Result waitForState(std::string_view name, State, std::uint32_t ms);  // 0 or 1528
OS_API std::string stateName(State);

// service side
using ServiceMain = std::function<void(std::vector<std::string> args)>;  // args[0] = service name
using Handler = std::function<void(std::uint32_t control)>;
struct TableEntry {
  std::string name;
  ServiceMain main;
};
// Blocks until the service has reported Stopped; 1510 when the program was not started as a service.
OS_API Result runDispatcher(const std::vector<TableEntry>&);
class OS_API StatusHandle {
 public:
  bool set(const Status&);  // false when the state cannot be recorded
};
OS_API Result registerHandler(std::string_view name, Handler, StatusHandle& out);
}  // namespace os::svc
