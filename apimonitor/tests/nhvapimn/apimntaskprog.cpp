/*
 * Does nothing but include the platform header and return success.
 */
#include <quillo/nquillo.h>
int main() { return 0; }
