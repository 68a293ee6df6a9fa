// The record of set actions as one bit per signal, and the relay's group,
// in lock-free atomics: both are read inside signal catchers.
#include "platform/signal_actions.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

std::atomic<uint64_t> g_set_actions{0};
// Slot 0: the group of SpawnHandler's one handler; the others: those of a
// HandlerPool's.
std::atomic<pid_t> g_relay_groups[1 + kMaxRelayGroups] = {};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

uint64_t Bit(int signal_number) {
  return signal_number >= 1 && signal_number <= 64
             ? uint64_t{1} << (signal_number - 1)
             : 0;
}

}  // namespace

void NoteActionSet(int signal_number) {
  g_set_actions.fetch_or(Bit(signal_number));
}

void NoteActionRestored(int signal_number) {
  g_set_actions.fetch_and(~Bit(signal_number));
}

void AddSetActions(sigset_t* signals) {
  const uint64_t set = g_set_actions.load();
  for (int signal_number = 1; signal_number <= 64; ++signal_number) {
    if ((set & Bit(signal_number)) != 0) {
      (void)sigaddset(signals, signal_number);
    }
  }
}

void RelayInterruptsTo(pid_t pgid) { g_relay_groups[0].store(pgid); }

bool AddRelayGroup(pid_t pgid) {
  for (size_t i = 1; i <= kMaxRelayGroups; ++i) {
    pid_t free_slot = 0;
    if (g_relay_groups[i].compare_exchange_strong(free_slot, pgid)) {
      return true;
    }
  }
  return false;
}

void RemoveRelayGroup(pid_t pgid) {
  for (size_t i = 1; i <= kMaxRelayGroups; ++i) {
    pid_t held = pgid;
    if (g_relay_groups[i].compare_exchange_strong(held, 0)) {
      return;
    }
  }
}

void RelayTerminalInterrupt(int signal_number, const siginfo_t* info) {
  if (info == nullptr || info->si_code != SI_KERNEL) {
    return;
  }
  const int saved_errno = errno;
  for (const std::atomic<pid_t>& slot : g_relay_groups) {
    const pid_t group = slot.load();
    if (group > 0) {
      (void)kill(-group, signal_number);
    }
  }
  errno = saved_errno;
}

}  // namespace platform
