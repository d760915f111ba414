// nhvazl: the Advanced Lookout, an add-in task of the groupware server; "nhvazl /C ..." is the hub's test
// client instead.
#include <cstring>

#include "addinmain.h"
#include "hub/hubclient.h"
#include "hub/hubserver.h"
#include "hvnrt/hvaddin.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "/C") == 0 || std::strcmp(argv[1], "/c") == 0))
    return HubConsoleClient(argc - 2, argv + 2);
  InstallHub();
  return hvAddinMain(argc, argv, LookoutTaskMain);
}
