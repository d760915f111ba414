// hvSemTimeout: splits the server's semaphore time-out statistic into one statistic per semaphore, once.
#include "hvnrt/hvaddin.h"
#include "semtimeout.h"

int main(int argc, char** argv) {
  return hvAddinMain(argc, argv, SemTimeoutTaskMain);
}
