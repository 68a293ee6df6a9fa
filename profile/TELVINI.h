// TELVINI: the class TELVini, reader and writer of the host's sectioned
// profile file TELV.INI (CR LF text). No file stays open between calls; the
// object remembers where the file lies, where its section begins and, while
// the file stays unchanged, a copy of the section's entry lines. The
// profile names the programs that run, so only a file that no other user
// may change is used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_stamp.h"

// Whether a profile may name the programs that run.
enum class ProfileTrust {
  kTrusted,
  kGroupMayWrite,  // used, though the members of its group may change it
  kRefused,        // not used at all
};

struct ProfileVerdict {
  ProfileTrust trust = ProfileTrust::kTrusted;
  std::string szWhy;  // why, for kGroupMayWrite and kRefused: "owned by
                      // user 1000", "not a regular file", ...
};

class TELVini {
 public:
  // Looks for TELV.INI in the current directory ("%s/TELV.INI"), then in its
  // parent (everything after the last '/' replaced by TELV.INI). A name that
  // cannot be opened is passed over, unless the system lacks the means to
  // open anything (descriptors, memory): then, and when the current
  // directory cannot be queried, it returns 0. Returns 1 with the path in
  // szFilename, or 0 with szFilename unchanged. Something that is no
  // regular file (a FIFO, a device) counts as found, so that Open refuses
  // it rather than taking the parent's file or making a new one.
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
  // not parsed again: its section comes from a copy, used only while the
  // file keeps its identity (one stat per place looked at) and the
  // section's bytes, header line included, read again in one piece, are
  // still those copied, as a write through a shared mapping can leave the
  // identity as it was. A new file appears whole, and the header is
  // appended under the file's lock, so two runs at once never make either
  // twice. The header goes where the text ends; when a Ctrl-Z ends the
  // text, the Ctrl-Z and whatever stands behind it move behind the new
  // header, so those bytes stay out of the text.
  // Returns 1 when the section is open, lSectPos behind its header. Returns
  // 0, lSectPos unchanged, when the file found is refused (see Trust), or
  // cannot be read, read to the end or written as needed, or when the name
  // holds a CR, LF or Ctrl-Z; a file that cannot be created prints
  // "TELVini.Open :Unable to create %s.\n" and leaves its path (empty
  // without a current directory) in szFilename, and a file that the system
  // lacks the means to open prints "TELVini.Open :Unable to open %s: %s.\n"
  // with the system's reason.
  int16_t Open(const char* szSec);

  // The verdict on the file that the last Open found, or that a Get or List
  // read anew. The profile names the programs that run, so it is used only
  // when it is a regular file owned by root, by this process's user or by
  // the owner of the current (host) directory, is not writable by every
  // user, is not reached through a symbolic link of another user, and every
  // directory from the current one up to "/" is owned by one of those users
  // and not writable by every user unless it is sticky
  // (platform::WhoElseMayWrite); where a directory refuses it, Open creates
  // no file either. A refused file is not read: Open returns 0, Get gives
  // the empty value and List "ERROR=Can't Open File". One that its group may
  // write, or below a directory that its group may write, is used
  // (kGroupMayWrite). Prints nothing: callers say why, with the file's path
  // in szFilename.
  const ProfileVerdict& Trust() const;

  // Judges the file at szFilename by those rules as Open does before it
  // reads, without reading it; the verdict is Trust()'s from then on. A
  // name that stands for nothing is refused.
  const ProfileVerdict& JudgeFile();

  // The value of the open section's first entry line for `szVarn`. Each line
  // has one key, found from the line alone: in a line that holds a '=', the
  // text ahead of its first '='; in a line without '=', the ASCII letters
  // and digits it begins with (none when it begins with anything else). The
  // line is the key's when that key equals `szVarn` whole, case-blind for
  // a-z. The value is everything after the '=', or after the one separator
  // character that follows the letters and digits. Values are taken
  // unaltered. Comment lines (";" first) are skipped, a line beginning with
  // "[" ends the section, and only the first 118 characters of a line count
  // as a line: the rest of a longer one is no line of its own. The empty text
  // when nothing matches, for the empty key, or when the file cannot be read.
  // Lives in szReturnbuf until the next Get, List, yes or no.
  const char* Get(const char* szVarn);

  // Open(szSec), and when the section is open, Get(szVarn): the value the
  // file holds at this moment, with one look at it where Open and Get
  // would take two. Returns Open's result; the value is in szReturnbuf
  // (empty when 0 is returned) and ValueWasCut tells of it as after Get.
  int16_t Lookup(const char* szSec, const char* szVarn);

  // True when the last Get (also within yes or no) found its entry line but
  // that line goes on beyond the 118 characters Get reads, so the value it
  // gave is cut short and is not the value the line holds.
  bool ValueWasCut() const;

  // True when the last Get (also within Lookup, yes or no) found an entry
  // line for its key, whatever value it holds: an empty value is an entry
  // that names nothing, which a later line for the same key cannot mend.
  bool EntryWasFound() const;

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
  // them, with the identity the file had before that read and the raw bytes
  // from the line end ahead of the header to the byte behind the section.
  // Open and Get use it in place of the file for as long as the file keeps
  // that identity and those bytes; it is made only when the identity can be
  // trusted to show every change made with write(2).
  struct SectionCopy {
    bool bValid = false;
    std::string szPath;
    std::string szSec;  // the section name as Open got it
    platform::FileStamp fi;
    int32_t lSectPos = 0;
    bool bLinesKept = false;  // false: too large to keep; Get reads the file
    std::string szText;
    std::vector<CopiedLine> vcl;
    int64_t lRawStart = 0;  // where szRaw stands in the file
    std::string szRaw;
  };

  // What findfile found: a file, none, or nothing it could tell.
  enum class Found { kFile, kNone, kCannotTell };

 private:
  // What FindProfile tells beside the path: the identity of the file
  // found, the owner of a symbolic link at its name, whether it is the
  // file of scCopy, unchanged (that file is not opened again), and the
  // current directory, as queried.
  struct ProfileFound {
    platform::FileStamp fi;
    std::optional<uint32_t> oiLink;
    bool bCopyHolds = false;
    std::optional<std::string> oszDir;
  };
  Found FindProfile(ProfileFound* ppf);

  // Open; `*pbCopyChecked` true when the section came from scCopy, just
  // compared with the file, or went into it from this very read.
  int16_t OpenSection(const char* szSec, bool* pbCopyChecked);

  // Get, from scCopy without looking at the file.
  void GetFromCopy(const char* szVarn);

  // The verdict on the directories from `szDir` (the current one) up to
  // "/", judged once for each current directory.
  const ProfileVerdict& JudgeAncestorsOf(const std::string& szDir);

  bool bValueCut;    // see ValueWasCut
  bool bEntryFound;  // see EntryWasFound
  ProfileVerdict pvTrust;
  SectionCopy scCopy;
  bool bAncestorsJudged = false;
  std::string szAncestorsOf;   // the directory pvAncestors was judged from
  ProfileVerdict pvAncestors;  // kTrusted until judged
};

// A read-only view of one section of the profile, for showing what a run
// would find without changing a byte: where TELVini::Open would create the
// file or append the section, the view only finds them missing. It reads
// the file by the same rules as TELVini, and no TELVini is involved.
struct SectionView {
  std::string szFilename;  // the profile found; empty when there is none
  int32_t lSectPos = -1;   // behind the section's header; -1 when missing
  ProfileVerdict pvTrust;  // as TELVini::Trust() has it
};

// Finds the profile as findfile does, judges it as Open does, and finds
// section `szSec` in it as Open does, into `psv`. Returns 1 when the
// section is there; 0 when there is no profile, it is refused (pvTrust),
// the section is missing or the file cannot be read to its end. Where there
// is none, pvTrust is the verdict on the directories a new one would go
// below.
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
// text when none; `*pbCut` as ValueWasCut tells it, and `*pbFound`, where
// given, as EntryWasFound does.
std::string GetFromView(const SectionView& sv, const char* szVarn, bool* pbCut,
                        bool* pbFound = nullptr);

// The value that the entry line `vl` holds for its own key: the line's
// text ahead of its first '=', or else its leading letters and digits. The
// empty text when no key could reach the line, up to a NUL as Get's value.
std::string EntryLineValue(const ViewLine& vl);
