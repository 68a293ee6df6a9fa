// platform::SpawnAndWait, SpawnHandler and HandlerPool for the fuzz builds:
// hands the call to the handler that the fuzz target set, and starts
// nothing. The pool's handlers run as they start, and end in that order.
#include "fuzz/fake_spawn.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace fake_spawn {
namespace {

Handler& CurrentHandler() {
  static Handler handler;
  return handler;
}

}  // namespace

void SetHandler(Handler handler) { CurrentHandler() = std::move(handler); }

}  // namespace fake_spawn

namespace platform {

SpawnResult SpawnHandler(const char* program, std::span<const char* const> args,
                         const SpawnOptions& options) {
  (void)std::fflush(stdout);  // as the real one does, for the order of output
  const fake_spawn::Handler& handler = fake_spawn::CurrentHandler();
  if (options.capture != nullptr) {
    // As a pipe the stand-in writes nothing into.
    *options.capture = OutputCapture{options.capture->keep_bytes, "", 0, true};
  }
  if (program == nullptr || !handler) {
    return SpawnResult{};
  }
  return handler(program, args, options);
}

int SpawnAndWait(const char* program, std::span<const char* const> args) {
  return SpawnHandler(program, args, {}).status;
}

struct HandlerPool::Signals {};

struct HandlerPool::Running {
  uint64_t number = 0;
  SpawnResult result;
};

HandlerPool::HandlerPool(const StopSignals* stop_signals)
    : stop_signals_(stop_signals) {}

HandlerPool::~HandlerPool() = default;

uint64_t HandlerPool::Start(const char* program,
                            std::span<const char* const> args,
                            const SpawnOptions& options) {
  if (program == nullptr || running_.size() >= kMaxHandlers) {
    return 0;
  }
  auto running = std::make_unique<Running>();
  running->result = SpawnHandler(program, args, options);
  if (running->result.status == -1) {
    return 0;
  }
  running->number = ++last_handler_;
  running_.push_back(std::move(running));
  return last_handler_;
}

std::optional<HandlerPool::Ended> HandlerPool::WaitForOne(Block) {
  if (running_.empty()) {
    return std::nullopt;
  }
  const Ended ended{running_.front()->number, running_.front()->result};
  running_.erase(running_.begin());
  return ended;
}

void HandlerPool::StopAll() { stopped_all_ = true; }

}  // namespace platform
