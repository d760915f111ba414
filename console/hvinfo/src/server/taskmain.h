// The task body of the console request server: settings, the one instance per port, the command line, and
// either the server or the test client.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <cstdio>

namespace hvinfo {

void HVInfoTaskMain(OQQuilloSession& session, int argc, char** argv);
// 0 when the command line is acceptable (no argument, or arguments that begin with /C or /c, which select
// the test client); otherwise the usage text goes to the task log and 1 is returned.
int CheckArguments(int argc, char** argv, bool& clientTest);
// The name of the single-instance mutex of a port.
const char* SingleInstanceName(std::uint16_t port, char* out, std::size_t size);
std::uint16_t RunDispatcher(OQQuilloSession& session);
// The console-driven test client: reads its choices from in.
void RunClientTest(OQQuilloSession& session, std::FILE* in);

}  // namespace hvinfo
