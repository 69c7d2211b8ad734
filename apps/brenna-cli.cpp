// brenna-cli: the front end (diff, slice, hollenby, deps, wexley). Exits 0 on success, 2 on
// a rejected command line, the error's own code for a toolkit error, 1 for any other.
#include <iostream>

#include "brenna_cli/command_line.h"
#include "storage/cleanup.h"
#include "support/exit_status.h"

int main(int argc, char** argv) {
  // An interrupted run removes the temporary folders it made.
  pellam::install_interrupt_cleanup();
  return corvalent::finish_standard_output(brenna_cli::run(std::vector<std::string>(argv + 1, argv + argc), std::cout),
                                           "brenna-cli");
}
