// Stop signals caught with sigaction(2) and SA_SIGINFO: the handler only
// stores into lock-free atomics and passes a terminal interrupt on to a
// running handler program, which is all a signal handler may do. The wait
// breaker is setitimer(2) with a SIGALRM handler that does nothing.
#include "platform/stop_signals.h"

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>

#include "platform/signal_actions.h"

namespace platform {
namespace {

constexpr size_t kMaxSignals = 8;

std::atomic<int> g_pending{0};
std::atomic<unsigned> g_terminal_interrupts{0};
std::atomic<int> g_last_terminal_interrupt{0};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

struct Saved {
  int signal_number = 0;
  struct sigaction action {};
  bool caught = false;
};
Saved g_saved[kMaxSignals];
size_t g_saved_count = 0;

void NoteStopSignal(int signal_number, siginfo_t* info, void*) {
  int expected = 0;
  (void)g_pending.compare_exchange_strong(expected, signal_number);
  // The terminal driver sends with si_code SI_KERNEL; kill(2) with SI_USER.
  if (info != nullptr && info->si_code == SI_KERNEL &&
      (signal_number == SIGINT || signal_number == SIGQUIT)) {
    StopSignals::CountTerminalInterrupt(signal_number);
    RelayTerminalInterrupt(signal_number, info);
  }
}

// What a WaitBreaker changed, to put back.
struct BreakerSaved {
  struct sigaction action {};
  sigset_t mask;
  itimerval timer{};
};
BreakerSaved g_breaker;

// Only there to be caught without SA_RESTART: the system call it lands in
// comes back with EINTR.
void BreakWait(int) {}

}  // namespace

WaitBreaker::WaitBreaker(long millis) {
  struct sigaction wake {};
  wake.sa_handler = BreakWait;
  wake.sa_flags = 0;
  sigemptyset(&wake.sa_mask);
  if (sigaction(SIGALRM, &wake, &g_breaker.action) == 0) {
    NoteActionSet(SIGALRM);
  }
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  (void)sigprocmask(SIG_UNBLOCK, &alarm, &g_breaker.mask);
  const timeval every{millis / 1000, (millis % 1000) * 1000};
  const itimerval timer{every, every};
  (void)setitimer(ITIMER_REAL, &timer, &g_breaker.timer);
}

WaitBreaker::~WaitBreaker() {
  (void)setitimer(ITIMER_REAL, &g_breaker.timer, nullptr);
  (void)sigprocmask(SIG_SETMASK, &g_breaker.mask, nullptr);
  (void)sigaction(SIGALRM, &g_breaker.action, nullptr);
  NoteActionRestored(SIGALRM);
}

StopSignals::StopSignals(std::initializer_list<int> signals) {
  g_pending.store(0);
  g_terminal_interrupts.store(0);
  g_last_terminal_interrupt.store(0);
  g_saved_count = 0;
  for (const int signal_number : signals) {
    if (g_saved_count == kMaxSignals) {
      break;
    }
    struct sigaction note {};
    note.sa_sigaction = NoteStopSignal;
    note.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&note.sa_mask);
    Saved& saved = g_saved[g_saved_count];
    if (sigaction(signal_number, nullptr, &saved.action) != 0) {
      continue;
    }
    saved.signal_number = signal_number;
    saved.caught = false;
    ++g_saved_count;
    if (saved.action.sa_handler != SIG_IGN &&
        sigaction(signal_number, &note, nullptr) == 0) {
      saved.caught = true;
      NoteActionSet(signal_number);
    }
  }
}

StopSignals::~StopSignals() {
  for (size_t i = g_saved_count; i > 0; --i) {
    const Saved& saved = g_saved[i - 1];
    (void)sigaction(saved.signal_number, &saved.action, nullptr);
    if (saved.caught) {
      NoteActionRestored(saved.signal_number);
    }
  }
  g_saved_count = 0;
}

bool StopSignals::Catches(int signal_number) const {
  for (size_t i = 0; i < g_saved_count; ++i) {
    if (g_saved[i].signal_number == signal_number) {
      return g_saved[i].caught;
    }
  }
  return false;
}

int StopSignals::Pending() { return g_pending.load(); }

unsigned StopSignals::TerminalInterrupts() {
  return g_terminal_interrupts.load();
}

int StopSignals::LastTerminalInterrupt() {
  return g_last_terminal_interrupt.load();
}

void StopSignals::CountTerminalInterrupt(int signal_number) {
  g_last_terminal_interrupt.store(signal_number);
  g_terminal_interrupts.fetch_add(1);
}

}  // namespace platform
