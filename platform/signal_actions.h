// What this layer sets of the process's signal actions, kept for the start
// of a handler, and the relay of terminal interrupts to a running handler.
// For platform/ alone: the modules go through StopSignals and SpawnHandler.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace platform {

// Records that this layer gave `signal_number` a catcher or made it
// ignored, or that it put the action from before back. A program started
// from here gets every recorded signal back at its default action: a
// catcher must not run in the child before the program is loaded, and an
// ignore of this process's own must not reach the program.
void NoteActionSet(int signal_number);
void NoteActionRestored(int signal_number);
// Adds every signal recorded now to `signals`.
void AddSetActions(sigset_t* signals);

// Makes `pgid` the process group that terminal interrupts are passed on to
// (the running handler's); 0: none.
void RelayInterruptsTo(pid_t pgid);
// How many groups besides that one interrupts can be passed on to at once.
constexpr size_t kMaxRelayGroups = 64;
// Adds `pgid` to the groups that terminal interrupts are passed on to, or
// takes it away again. False when kMaxRelayGroups are held already.
[[nodiscard]] bool AddRelayGroup(pid_t pgid);
void RemoveRelayGroup(pid_t pgid);
// For a catcher of SIGINT or SIGQUIT: passes the signal on to the group set
// by RelayInterruptsTo and AddRelayGroup when the terminal sent it (si_code
// SI_KERNEL), not when kill(2) did. Async-signal-safe; errno is kept.
void RelayTerminalInterrupt(int signal_number, const siginfo_t* info);

}  // namespace platform
