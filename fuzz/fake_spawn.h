// A stand-in for platform/spawn.cc, linked into the fuzz builds in its
// place: no program is ever started, the fuzz target decides what happens.
#pragma once

#include <functional>
#include <span>

#include "platform/spawn.h"

namespace fake_spawn {

// What a started handler does: gets SpawnHandler's arguments (SpawnAndWait
// passes default options) and returns how it ended: status 0 handled, -1
// cannot be started, else failed; timed_out as the time limit would set it.
using Handler = std::function<platform::SpawnResult(
    const char* program, std::span<const char* const> args,
    const platform::SpawnOptions& options)>;

// Makes `handler` answer every SpawnHandler and SpawnAndWait from now on;
// an empty one (the default) answers -1, as for a program that is not there.
void SetHandler(Handler handler);

}  // namespace fake_spawn
