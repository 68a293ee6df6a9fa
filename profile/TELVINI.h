// TELVINI: the class TELVini, reader and writer of the host's sectioned
// profile file TELV.INI (CR LF text). No file stays open between calls; the
// object remembers where the file lies, where its section begins and, while
// the file stays unchanged, a copy of the section's entry lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_stamp.h"

class TELVini {
 public:
  // Looks for TELV.INI in the current directory ("%s/TELV.INI"), then in its
  // parent (everything after the last '/' replaced by TELV.INI). Returns 1
  // with the path in szFilename, or 0 with szFilename unchanged, also when
  // the current directory cannot be queried.
  int16_t findfile();

  // All texts empty, lSectPos 0.
  TELVini();

  // Selects section `szSec` for Get, List, yes and no: finds the file,
  // creating it in the current directory when there is none ("Creating new
  // TELV.INI file as %s\n"), and appends "\n[szSec]\n" to the end of its
  // text when the section is missing ("Adding [%s] entry to TELV.INI.\n").
  // Headers compare whole lines, case-blind for a-z. Write access is needed
  // only to create or append. szSection keeps the first 49 characters of the
  // name; the file gets it whole. The file is looked for anew each time, so
  // an edit, or a TELV.INI that appears or vanishes, counts from the next
  // Open on; a file unchanged since an Open that could trust its stamps is
  // not read again (one stat per place looked at). A new file appears whole,
  // and the header is appended under the file's lock, so two runs at once
  // never make either twice.
  // Returns 1 when the section is open, lSectPos behind its header. Returns
  // 0, lSectPos unchanged, when the file cannot be read, read to the end or
  // written as needed, or when the name holds a CR, LF or Ctrl-Z; a file that
  // cannot be created prints "TELVini.Open :Unable to create %s.\n" and
  // leaves its path (empty without a current directory) in szFilename.
  int16_t Open(const char* szSec);

  // The value of the open section's first entry line for `szVarn`. A line
  // that holds a '=' is the key's when the text ahead of its first '=' equals
  // the key whole, case-blind for a-z; the value is everything after that
  // '='. A line without '=' is the key's when its first characters equal the
  // key case-blind and are followed by a separator that is no ASCII letter
  // or digit, or by nothing; the value is the rest of the line after that
  // one separator. Values are taken unaltered. Comment lines (";" first) are
  // skipped, a line beginning with "[" ends the section, and only the first
  // 118 characters of a line count as a line: the rest of a longer one is
  // no line of its own. The empty text when nothing matches, for the empty
  // key, or when the file cannot be read. Lives in szReturnbuf until the
  // next Get, List, yes or no.
  const char* Get(const char* szVarn);

  // True when the last Get (also within yes or no) found its entry line but
  // that line goes on beyond the 118 characters Get reads, so the value it
  // gave is cut short and is not the value the line holds.
  bool ValueWasCut() const;

  // The section's entry line number `iListIndex` (from 0; a negative index
  // counts as 0) without its line end, comment lines not counted, or the
  // empty text when there are fewer; "ERROR=Can't Open File", with
  // szReturnbuf untouched, when the file cannot be read.
  const char* List(int16_t iListIndex);

  // 1 when the value of `szVarn` begins with one of "Yy1tT" (yes) or
  // "Nn0fF" (no), else 0, also for an empty value.
  int16_t yes(const char* szVarn);
  int16_t no(const char* szVarn);

  // Ends the use of the section: szSection empty, lSectPos 0, so that reads
  // cover the lines ahead of the first header. szFilename and szReturnbuf
  // stay.
  void Close();

  char szSection[50];
  char szReturnbuf[120];
  std::string szFilename;  // any path the platform allows
  int32_t lSectPos;

  // An entry line of a SectionCopy: the first piece of the line, at
  // szText[lStart], cbText characters long, and what Get needs to know of
  // the rest of the line.
  struct CopiedLine {
    uint32_t lStart;
    uint8_t cbText;
    bool bCut;
    bool bEqualsBeyond;
  };
  // The entry lines of one section as the last Open that read the file saw
  // them, with the identity the file had before that read. Open and Get use
  // it in place of the file for as long as the file keeps that identity; it
  // is made only when the identity can be trusted to show a change.
  struct SectionCopy {
    bool bValid = false;
    std::string szPath;
    std::string szSec;  // the section name as Open got it
    platform::FileStamp fi;
    int32_t lSectPos = 0;
    bool bLinesKept = false;  // false: too large to keep; Get reads the file
    std::string szText;
    std::vector<CopiedLine> vcl;
  };

 private:
  // findfile, telling also the identity of the file found and whether it is
  // the file of scCopy, unchanged; that file is not opened again.
  int16_t FindProfile(platform::FileStamp* pfi, bool* pbCopyHolds);

  bool bValueCut;  // see ValueWasCut
  SectionCopy scCopy;
};

// A read-only view of one section of the profile, for showing what a run
// would find without changing a byte: where TELVini::Open would create the
// file or append the section, the view only finds them missing. It reads
// the file by the same rules as TELVini, and no TELVini is involved.
struct SectionView {
  std::string szFilename;  // the profile found; empty when there is none
  int32_t lSectPos = -1;   // behind the section's header; -1 when missing
};

// Finds the profile as findfile does, and section `szSec` in it as Open
// does, into `psv`. Returns 1 when the section is there; 0 when there is no
// profile, the section is missing or the file cannot be read to its end.
int16_t OpenSectionView(const char* szSec, SectionView* psv);

// An entry line of a section as Get reads it: its first 118 characters,
// and whether the line goes on beyond them (then it names no value whole).
struct ViewLine {
  std::string szText;
  bool bCut = false;
};

// Calls `visit` with each entry line of the section of `sv` in file order,
// comment lines passed over, empty lines included. Returns false when the
// file cannot be read there.
bool ForEachEntryLine(const SectionView& sv,
                      const std::function<void(const ViewLine&)>& visit);

// The value that Get gives for `szVarn` in the section of `sv`, the empty
// text when none; `*pbCut` as ValueWasCut tells it.
std::string GetFromView(const SectionView& sv, const char* szVarn, bool* pbCut);

// The value that the entry line `vl` holds for its own key: the line's
// text ahead of its first '=', or else its leading letters and digits. The
// empty text when no key could reach the line, up to a NUL as Get's value.
std::string EntryLineValue(const ViewLine& vl);
