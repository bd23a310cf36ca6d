#include "core/run.h"
#include "core/shell.h"

int main(int argc, char** argv) {
  halcyra::remember_process_args(argc, argv);
  halcyra::run();
}
