// platform::SpawnAndWait and SpawnHandler for the fuzz builds: hands the call
// to the handler that the fuzz target set, and starts nothing.
#include "fuzz/fake_spawn.h"

#include <cstdio>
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

}  // namespace platform
