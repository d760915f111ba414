// nhvStatG: the performance manager's statistics task, an add-in task of the groupware server.
#include "hvnrt/hvaddin.h"
#include "statgtask.h"

int main(int argc, char** argv) {
  return hvAddinMain(argc, argv, StatGTaskMain);
}
