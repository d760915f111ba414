// hvinfo: the console request server, an add-in task of the groupware server.
#include "hvnrt/hvaddin.h"
#include "server/taskmain.h"

int main(int argc, char** argv) {
  return hvAddinMain(argc, argv, hvinfo::HVInfoTaskMain);
}
