// A stand-in for platform/spawn.cc, linked into the fuzz builds in its
// place: no program is ever started, the fuzz target decides what happens.
#pragma once

#include <functional>
#include <span>

namespace fake_spawn {

// What a started handler does: gets SpawnAndWait's arguments and returns
// the status it ends with (0 handled, -1 cannot be started, else failed).
using Handler =
    std::function<int(const char* program, std::span<const char* const> args)>;

// Makes `handler` answer every SpawnAndWait from now on; an empty one
// (the default) answers -1, as for a program that is not there.
void SetHandler(Handler handler);

}  // namespace fake_spawn
