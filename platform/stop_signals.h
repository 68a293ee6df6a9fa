// Stop signals deferred to a safe point: while a StopSignals object lives,
// a hang-up, an interrupt or a termination only records itself, and the
// program ends its work at the next point where nothing is half done.
#pragma once

#include <initializer_list>

namespace platform {

class StopSignals {
 public:
  // Defers each of `signals` (SIGHUP, SIGINT, SIGQUIT, SIGTERM, from
  // <csignal>). A signal that was ignored when the object was made (nohup, a
  // background job) stays ignored, so the work goes on as its caller asked.
  // One object at a time; the old actions come back when it goes.
  explicit StopSignals(std::initializer_list<int> signals);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True when this object catches `signal_number`: it is one of the
  // signals given, and was not ignored when the object was made.
  bool Catches(int signal_number) const;

  // The first deferred signal that arrived, or 0.
  static int Pending();
  // How many SIGINT and SIGQUIT came from the terminal (typed Ctrl-C or
  // Ctrl-\) rather than from kill(2): those this object caught, and those
  // the wait for a handler caught itself. While SpawnHandler waits for a
  // program, the catcher passes each of them on to the program's group, as
  // the terminal would have.
  static unsigned TerminalInterrupts();
  // The number of the last terminal interrupt (SIGINT or SIGQUIT), or 0.
  static int LastTerminalInterrupt();
  // Counts a terminal interrupt `signal_number` that another catcher of
  // the platform took (the wait for a handler, when no object catches it).
  // Safe in a signal handler.
  static void CountTerminalInterrupt(int signal_number);
};

// While one lives, a wait in a system call that the kernel takes up again
// after a caught signal (flock(2), say) is broken off with EINTR at least
// every `millis` milliseconds (by SIGALRM from an interval timer, unblocked
// meanwhile), so that the waiting caller can look at StopSignals::Pending()
// and give up. One at a time; the old action, mask and timer come back
// when it goes.
class WaitBreaker {
 public:
  explicit WaitBreaker(long millis);
  ~WaitBreaker();
  WaitBreaker(const WaitBreaker&) = delete;
  WaitBreaker& operator=(const WaitBreaker&) = delete;
};

}  // namespace platform
