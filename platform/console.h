// Standard output as the progress display and a log see it: a terminal or
// not, the character set of the user's locale, and a descriptor of its own
// for a log that goes there.
#pragma once

#include "platform/file.h"

namespace platform {

// True when standard output is a terminal.
bool StdoutIsTerminal();

// True when the character set of the locale that the environment chooses
// for characters (LC_ALL, LC_CTYPE, LANG) is UTF-8. The program's own
// locale stays as it is; a locale that does not exist counts as not UTF-8.
bool LocaleIsUtf8();

enum class Divert { kNo, kToStderr };  // first declared in file.h

// A descriptor of its own (close-on-exec) on what standard output is now,
// for a log written there; stdout is flushed first. With Divert::kToStderr
// standard output then becomes standard error, so that all else this
// process and its children print goes there. Returns a File that is not
// open, standard output left as it was, when that cannot be done.
File TakeStandardOutput(Divert divert);

}  // namespace platform
