// What a program does when it is interrupted (SIGINT, SIGTERM or SIGHUP): it stops the
// children it started, undoes the work it registered, and exits with 128 + the signal's
// number.
//
// A program calls install() once, early in main(). From then on every child process that
// the toolkit starts (support::run_process, the worker processes of
// support::run_in_worker_processes) leads a process group of its own and is registered
// here while it runs. On a signal the handler only writes the signal's number to a pipe;
// a watcher thread then
//   1. marks the process as interrupted: a thread whose wait on a child ends from then on
//      stops there (block_until_exit) rather than act on a child that was stopped;
//   2. sends the signal to the process group of every registered child, so that a child's
//      own children get it too, and waits for them (SIGKILL after a grace period);
//   3. runs the registered clean-up steps (the storage layer's: open uploads aborted,
//      temporary files and folders removed), last registered first;
//   4. exits with 128 + the signal's number.
// A second signal while this runs ends the process at once (in a worker, except the repeats
// of its parent's death, which the kernel sends once for each of the parent's threads).
//
// A worker process made by fork calls restart_in_worker(): it forgets its parent's children
// and clean-up work (they are its parent's to undo) and gets a watcher of its own, so that
// the signal its parent forwards to it is handled the same way.
//
// Without install() nothing here acts: children stay in the caller's process group, where
// a terminal's interrupt reaches them directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace support::interrupt {

// Installs the handling described above (once; later calls do nothing).
void install();
// Whether install() ran in this process.
bool installed();
// Whether the process is being interrupted (step 1 has happened).
bool interrupted();
// Blocks the calling thread until the process exits: for a thread that finds the process
// interrupted and must not go on with its work.
[[noreturn]] void block_until_exit();

// Registers a running child that leads its own process group (its pid is the group's id);
// the id unregisters it once it has been waited for. A child registered while the process
// is being interrupted is stopped at once, and the calling thread then blocks until exit.
uint64_t track_child(pid_t pid);
// Starts a child with `start` (which returns its pid, or a negative number when it could not
// start one) and registers it as track_child() does, with no moment between the two at which
// an interrupt would miss it: the interrupt waits for the start. Returns 0 when nothing
// started.
uint64_t start_tracked_child(const std::function<pid_t()>& start);
void untrack_child(uint64_t id);

// Adds a clean-up step, run after the children have stopped. A step must not throw.
void add_cleanup_step(std::function<void()> step);
// Adds what a worker process made by fork must forget of its parent's registrations.
void add_fork_reset(std::function<void()> reset);

// In a worker process made by fork, before it does its work: see above.
void restart_in_worker();

}  // namespace support::interrupt
