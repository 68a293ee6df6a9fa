// TELVINI: the class TELVini, reader and writer of the host's sectioned
// profile file TELV.INI (CR LF text). No file stays open between calls;
// the object remembers only where the file lies and where its section begins.
#pragma once

#include <cstdint>
#include <string>

class TELVini {
 public:
  // Looks for TELV.INI in the current directory, then in its parent. Returns
  // 1 with the path in szFilename, or 0 with szFilename unchanged.
  int16_t findfile();

  // All texts empty, lSectPos 0.
  TELVini();

  // Selects section `szSec` for Get, List, yes and no: finds the file,
  // creating it in the current directory when there is none, and appends the
  // section's header when it is missing, printing a message for each.
  // Returns 1 when the section is open, 0 when it cannot be.
  int16_t Open(const char* szSec);

  // The value of the open section's first entry line for `szVarn`, or the
  // empty text. Lives in szReturnbuf until the next Get, List, yes or no.
  const char* Get(const char* szVarn);

  // The section's entry line number `iListIndex` (from 0) without its line
  // end, or the empty text; "ERROR=Can't Open File" when the file cannot be
  // read.
  const char* List(int16_t iListIndex);

  // 1 when the value of `szVarn` begins with one of "Yy1tT" (yes) or
  // "Nn0fF" (no), else 0.
  int16_t yes(const char* szVarn);
  int16_t no(const char* szVarn);

  // Ends the use of the section: szSection empty, lSectPos 0.
  void Close();

  char szSection[50];
  char szReturnbuf[120];
  std::string szFilename;  // any path the platform allows
  int32_t lSectPos;
};
