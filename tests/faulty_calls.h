// Faults and a clock for tests, put between the modules and the C library
// at link time (ld --wrap), so the code under test is the very code that
// ships. A program linked with them takes its faults from the environment:
//   QUORP_TEST_EIO_FILE=PATH, QUORP_TEST_EIO_AT=N
//       a pread(2) or copy_file_range(2) from the file at PATH that reaches
//       byte N or beyond fails with EIO, as on a failing disk;
//   QUORP_TEST_MOVING_FILE=PATH
//       stat(2) of the file at PATH tells another inode each time, as if
//       it were replaced again and again;
//   QUORP_TEST_CLOCK_AHEAD_FILE=PATH
//       the calendar clock (CLOCK_REALTIME) runs as many seconds ahead as
//       the file at PATH says when the clock is read (none: 0), so a test,
//       or a handler it wrote, can move it while the program runs;
//   QUORP_TEST_NO_TMPFILE (any value)
//       open(2) with O_TMPFILE fails with EINVAL, as on a file system or
//       kernel that makes no unnamed files;
//   QUORP_TEST_NO_RENAME_NOREPLACE (any value)
//       renameat2(2) with RENAME_NOREPLACE fails with EINVAL, as on a file
//       system that knows no such flag.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// Link options that put these calls in place: target_link_options of a
// target that also compiles tests/faulty_calls.cc and the sources of the
// modules it tests (the wrap applies only to objects of that link).
// -Wl,--wrap=pread,--wrap=stat,--wrap=clock_gettime,--wrap=copy_file_range,
// --wrap=open,--wrap=renameat2

// Sets the calendar clock `seconds` ahead of the real one from now on, for
// tests in this process (0: the real clock). Changes of a file made before
// then count as that much older.
void SetClockAhead(int64_t seconds);

// Waits until a file changed now gets a later stamp than the file at
// `path` has (the kernel stamps files from a clock that moves in ticks of
// a few milliseconds), so that a change made next cannot look like the
// last one. False after a deadline.
bool WaitForALaterStamp(const std::string& path);

}  // namespace testing_support
