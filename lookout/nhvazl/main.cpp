// nhvazl: the Advanced Lookout, an add-in task of the groupware server.
#include "addinmain.h"
#include "hvnrt/hvaddin.h"

int main(int argc, char** argv) {
  return hvAddinMain(argc, argv, LookoutTaskMain);
}
