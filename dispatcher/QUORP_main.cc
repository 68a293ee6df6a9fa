// The quorp program: all of its run lives in RunQuorp, so that tests and
// tools can link the dispatcher without this file.
#include "dispatcher/QUORP.h"

int main(int argc, char** argv) {
  (void)argc;
  return RunQuorp(argv);
}
