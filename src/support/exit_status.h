// How a program ends a failed run: the exit status of the failure (a CorvalentException
// exits with its own code, any other failure with UNDEFINED_ERROR, 1), and the failure's
// report, exactly one line on standard error. Only programs choose exit statuses and
// print (libraries raise), so this lives in corvalent_cli beside the command-line parser.
#pragma once

#ifndef CORVALENT_COMMAND_LINE
#error "exit statuses belong to the programs in apps/ (link corvalent_cli)"
#endif

#include <exception>
#include <string_view>

#include "support/log.h"

namespace corvalent {

int exit_status_of(const std::exception& failure);

// Reports `failure` and returns its exit status. A program that logs reports through its
// logger: one ERROR record with the failure's text, in the program's log format, with the
// caller's function and line. A program whose failures escape its logging (its Part lets
// them end the program) prints "<prog>: error: <text>", the form of a usage error.
int report_failure(const std::exception& failure, logging::Logger& log, std::string_view func = __builtin_FUNCTION(),
                   int line = __builtin_LINE());
int report_failure(const std::exception& failure, std::string_view prog);

// The exit status of a program that may have printed its answer on standard output, given
// the status of its run. Everything printed is flushed first. When standard output did not
// take all of it (a full disk, a closed descriptor), the answer is lost: a run that
// otherwise succeeded ends with IO_ERROR_ON_OUTPUT_FILE (5), reported in the usage-error
// form ("<prog>: error: cannot write to standard output: CAUSE"). A failed run keeps its
// own status. A closed pipe ends a program by SIGPIPE before it gets here, unless the
// program ignores the signal: `closed_pipe_is_success` then takes a reader that went away
// early (EPIPE) as a quiet end.
int finish_standard_output(int status, std::string_view prog, bool closed_pipe_is_success = false);

}  // namespace corvalent
