// nhvazl: the Advanced Lookout, an add-in task of the groupware server.
#include "addinmain.h"
#include "hub/hubserver.h"
#include "hvnrt/hvaddin.h"

int main(int argc, char** argv) {
  InstallHub();
  return hvAddinMain(argc, argv, LookoutTaskMain);
}
