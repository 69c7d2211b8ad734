// How a program turns the failure of its run into its exit status: a CorvalentException
// exits with its own code, any other failure with UNDEFINED_ERROR (1). Only programs
// choose exit statuses (libraries raise), so this lives in corvalent_cli beside the
// command-line parser.
#pragma once

#ifndef CORVALENT_COMMAND_LINE
#error "exit statuses belong to the programs in apps/ (link corvalent_cli)"
#endif

#include <exception>

namespace corvalent {

int exit_status_of(const std::exception& failure);

}  // namespace corvalent
