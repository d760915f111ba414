// nhvagent: the monitor agent, an add-in task of the groupware server.
#include "engine/agentmain.h"
#include "hvnrt/hvaddin.h"

int main(int argc, char** argv) {
  return hvAddinMain(argc, argv, AgentMain);
}
