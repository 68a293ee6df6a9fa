// TELVINI: the class TELVini. Each operation opens TELV.INI, judges who may
// change it, reads it (and at most appends to it) and closes it again,
// unless the file is unchanged since the copy of its section was made;
// between calls the object keeps the file's path, the offset of the open
// section and that copy.
#include "profile/TELVINI.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include/text.h"
#include "platform/checked_open.h"
#include "platform/clock.h"
#include "platform/cwd.h"
#include "platform/file.h"
#include "platform/file_stamp.h"
#include "platform/ownership.h"
#include "platform/text_stream.h"

namespace {

using platform::TextMode;
using platform::TextStream;

// Open reads pieces of at most 79 characters, Get and List pieces of at most
// 118, so that a value and a listed line always fit szReturnbuf.
constexpr size_t kOpenPiece = 80;
constexpr size_t kReadPiece = 119;
constexpr char kProfileName[] = "TELV.INI";
constexpr char kCantOpen[] = "ERROR=Can't Open File";
// The most that a copy of a section keeps: the host's profile has no bound,
// and a larger section is read from the file on each Get, as it always was.
constexpr size_t kMaxCopied = size_t{1} << 20;

enum class Scan { kFound, kMissing, kReadError };

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

std::string ParentProfile(const std::string& szDir) {
  // Everything after the last '/' goes; at "/" or "/x" that is the first.
  const size_t lSlash = szDir.find_last_of('/');
  const size_t lKeep =
      lSlash == std::string::npos || lSlash == 0 ? 1 : lSlash + 1;
  return szDir.substr(0, lKeep) + kProfileName;
}

// Reads `ts` to the end of its text, looking for the line `szHeader` (without
// line end) compared case-blind. The line is compared whole however many
// pieces it takes, so no tail of a long line passes for a header, and a
// header on a last line without line end counts. On kFound the stream stands
// behind the header line, and `plLine`, when not null, holds the raw offset
// where that line begins; on kMissing the stream stands at the end of the
// text.
Scan FindHeader(TextStream& ts, std::string_view szHeader,
                int64_t* plLine = nullptr) {
  char szPiece[kOpenPiece];
  size_t lMatched = 0;  // characters of the current line that matched
  bool bMatching = true;
  int64_t lLine = ts.Tell();
  // A NUL byte in the file is a character like any other here: the piece
  // is taken by its length, so the line end behind a NUL is still seen.
  while (const size_t cbPiece = ts.ReadLine(szPiece, sizeof szPiece)) {
    std::string_view svPiece(szPiece, cbPiece);
    const bool bLineEnds = svPiece.ends_with('\n');
    if (bLineEnds) {
      svPiece.remove_suffix(1);
    }
    bMatching =
        bMatching && svPiece.size() <= szHeader.size() - lMatched &&
        EqualFoldAscii(svPiece, szHeader.substr(lMatched, svPiece.size()));
    lMatched += svPiece.size();
    if (bLineEnds) {
      if (bMatching && lMatched == szHeader.size()) {
        break;
      }
      lMatched = 0;
      bMatching = true;
      lLine = ts.Tell();
    }
  }
  // A failed read is not the end of the file: the header may lie beyond it.
  if (ts.failed()) {
    return Scan::kReadError;
  }
  if (plLine != nullptr) {
    *plLine = lLine;
  }
  return bMatching && lMatched == szHeader.size() ? Scan::kFound
                                                  : Scan::kMissing;
}

// lSectPos is 32 bits wide; a section beyond that cannot be opened.
std::optional<int32_t> SectionOffset(int64_t lPos) {
  if (lPos < 0 || lPos > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(lPos);
}

// An entry line as Get and List see it: its first piece, and what the rest
// of a longer line holds that matters.
struct EntryLine {
  std::string_view svText;     // the first piece, without its line end
  bool bCut = false;           // characters of the line stand beyond the piece
  bool bEqualsBeyond = false;  // no '=' in the piece, but one in the rest
};

// Reads the lines of a text stream by their first pieces: the rest of a line
// longer than a piece is passed over, so it never counts as a line of its
// own, and is looked at only for a '='.
struct LineReader {
  TextStream* pts;
  char szLine[kReadPiece];
  char szRest[kReadPiece];
};

// The next line, or nullopt at the end of the text or on a read error.
std::optional<EntryLine> NextLine(LineReader& lr) {
  const size_t cbPiece = lr.pts->ReadLine(lr.szLine, sizeof lr.szLine);
  if (cbPiece == 0) {
    return std::nullopt;
  }
  EntryLine el;
  el.svText = std::string_view(lr.szLine, cbPiece);
  if (el.svText.ends_with('\n')) {
    el.svText.remove_suffix(1);
    return el;
  }
  const bool bEquals = el.svText.find('=') != std::string_view::npos;
  while (const size_t cbRest = lr.pts->ReadLine(lr.szRest, sizeof lr.szRest)) {
    std::string_view svRest(lr.szRest, cbRest);
    const bool bLineEnds = svRest.ends_with('\n');
    if (bLineEnds) {
      svRest.remove_suffix(1);
    }
    el.bCut = el.bCut || !svRest.empty();
    el.bEqualsBeyond = el.bEqualsBeyond ||
                       (!bEquals && svRest.find('=') != std::string_view::npos);
    if (bLineEnds) {
      break;
    }
  }
  return el;
}

// The next entry line of the section: comment lines are passed over, and a
// line that begins with "[" ends the section.
std::optional<EntryLine> NextEntryLine(LineReader& lr) {
  while (const std::optional<EntryLine> oel = NextLine(lr)) {
    if (oel->svText.starts_with('[')) {
      return std::nullopt;
    }
    if (!oel->svText.starts_with(';')) {
      return oel;
    }
  }
  return std::nullopt;
}

// Where the value of `el` begins when it is the entry line of `svKey`, else
// nullopt. Each line has one key, found from the line alone and never from
// the name looked up, so a name that a remote sender chose can never take a
// piece of another entry as its value: ALICE=. does not match
// ALICE=./filemail, nor does CAROL /tmp/x/bin match CAROL /tmp/x/bin/sysop.
// A line that holds a '=' has the whole text ahead of its first '=' as its
// key. Other lines keep the older form, whose key is the run of letters and
// digits the line begins with: every name of letters and digits matches
// what it always matched, BOB does not take the entry of BOBBY, and a line
// that ends right after the key holds it with an empty value. The empty
// key, which a recipient without a name would bring, matches nothing.
std::optional<size_t> ValueStart(const EntryLine& el, std::string_view svKey) {
  if (svKey.empty()) {
    return std::nullopt;
  }
  const size_t lEquals = el.svText.find('=');
  if (lEquals != std::string_view::npos) {
    if (lEquals == svKey.size() &&
        EqualFoldAscii(el.svText.substr(0, lEquals), svKey)) {
      return lEquals + 1;
    }
    return std::nullopt;
  }
  // A '=' beyond the piece makes the key longer than any name.
  if (el.bEqualsBeyond) {
    return std::nullopt;
  }
  size_t cchKey = 0;
  while (cchKey < el.svText.size() && IsAsciiAlnum(el.svText[cchKey])) {
    ++cchKey;
  }
  if (cchKey != svKey.size() ||
      !EqualFoldAscii(el.svText.substr(0, cchKey), svKey)) {
    return std::nullopt;
  }
  return std::min(cchKey + 1, el.svText.size());
}

// When `el` is the entry line of `svKey`: its value, taken as it stands,
// blanks and all, into `szValue`, and whether the line was cut into
// `*pbCut`.
template <size_t N>
bool TakeValue(const EntryLine& el, std::string_view svKey, char (&szValue)[N],
               bool* pbCut) {
  const std::optional<size_t> olValue = ValueStart(el, svKey);
  if (olValue) {
    (void)CopyText(szValue, el.svText.substr(*olValue));
    *pbCut = el.bCut;
  }
  return olValue.has_value();
}

ProfileVerdict Refused(std::string szWhy) {
  return {ProfileTrust::kRefused, std::move(szWhy)};
}

// The trust rules of Trust() for the profile itself, as `fi` shows it (the
// file opened, or the name's stat where the file is not opened), `oiLink`
// the owner of a symbolic link at the name itself (nullopt when none
// stands there). The directories above it are judged
// apart (JudgeAncestors), once for each current directory.
ProfileVerdict JudgeProfile(const platform::FileStamp& fi,
                            const std::optional<uint32_t>& oiLink) {
  if (!platform::IsRegularFile(fi)) {
    return Refused("not a regular file");
  }
  if (oiLink && !platform::IsTrustedUser(*oiLink)) {
    return Refused("a symbolic link of user " + std::to_string(*oiLink));
  }
  platform::WriteVerdict wv =
      platform::WhoElseMayWrite(platform::OwnershipOf(fi));
  switch (wv.others) {
    case platform::OthersMayWrite::kNo:
      break;
    case platform::OthersMayWrite::kGroup:
      return {ProfileTrust::kGroupMayWrite, std::move(wv.why)};
    case platform::OthersMayWrite::kYes:
      return Refused(std::move(wv.why));
  }
  return {};
}

// The verdict on the directories from `szDir` (the current one) up to "/":
// whoever may change one of them may put a profile of their own where it
// is looked for.
ProfileVerdict JudgeAncestors(const std::string& szDir) {
  const std::optional<platform::DirectoryVerdict> odv =
      platform::UntrustedAncestor(szDir);
  if (!odv) {
    return {};
  }
  std::string szWhy = "its directory " + odv->path + " is " + odv->verdict.why;
  if (odv->verdict.others == platform::OthersMayWrite::kGroup) {
    return {ProfileTrust::kGroupMayWrite, std::move(szWhy)};
  }
  return Refused(std::move(szWhy));
}

// `*ppv` with the verdict `pvAncestors` on the directories above the file:
// a refusal outweighs everything, a group that may write outweighs trust.
void AddAncestors(ProfileVerdict* ppv, const ProfileVerdict& pvAncestors) {
  if (ppv->trust == ProfileTrust::kRefused ||
      pvAncestors.trust == ProfileTrust::kTrusted ||
      (pvAncestors.trust == ProfileTrust::kGroupMayWrite &&
       ppv->trust == ProfileTrust::kGroupMayWrite)) {
    return;
  }
  *ppv = pvAncestors;
}

// Opens the profile `szPath` as `mode` and judges the file opened into
// `*ppv`. The stream is open only when the file may be used.
TextStream OpenProfile(const std::string& szPath, TextMode mode,
                       ProfileVerdict* ppv) {
  platform::OpenCheck check = platform::OpenCheck::kFailed;
  TextStream ts = platform::OpenTextStream(szPath, mode, &check);
  if (check == platform::OpenCheck::kNotRegular) {
    *ppv = Refused("not a regular file");
    return ts;
  }
  // The look the open took at the file serves; a stream that emptied the
  // file took none that still holds.
  std::optional<platform::FileStamp> ofi = ts.StampAtOpen();
  if (!ofi && ts.is_open()) {
    ofi = ts.Stamp();
  }
  if (ofi) {
    *ppv = JudgeProfile(*ofi, platform::LinkOwner(szPath));
  }
  if (!ofi || ppv->trust == ProfileTrust::kRefused) {
    (void)ts.Close();  // nothing was written through it
  }
  return ts;
}

// Creates the profile `szPath` with its four lines, the last one the header
// of `szSec`, printing what it does. The file appears at its name whole or
// not at all, so two runs that both found none never both make it: the one
// that comes second uses the other's file and prints nothing. False when it
// cannot be created or written completely.
bool CreateProfile(const std::string& szPath, const std::string& szDate,
                   const char* szSec) {
  const std::string szText = "; TELV.INI created " + szDate + " for " + szSec +
                             "\n"
                             "; Profile file maintained by CLASS TELVINI 1.0\n"
                             "\n"
                             "[" +
                             szSec + "]\n";
  switch (platform::CreateTextFile(szPath, szText)) {
    case platform::NewFile::kCreated:
      std::printf("Creating new TELV.INI file as %s\n", szPath.c_str());
      return true;
    case platform::NewFile::kWriteFailed:
      std::printf("Creating new TELV.INI file as %s\n", szPath.c_str());
      return false;
    case platform::NewFile::kCannotCreate:
      std::printf("TELVini.Open :Unable to create %s.\n", szPath.c_str());
      return false;
    case platform::NewFile::kExists:
      break;
  }
  if (platform::OpenTextStream(szPath, TextMode::kRead).is_open()) {
    return true;
  }
  // What stands at the name cannot be read (a link to a file not there yet,
  // a file without read permission): create or empty it through the name,
  // as the profile always was, but never through another user's link.
  const std::optional<uint32_t> oiLink = platform::LinkOwner(szPath);
  if (oiLink && !platform::IsTrustedUser(*oiLink)) {
    std::printf("TELVini.Open :Unable to create %s.\n", szPath.c_str());
    return false;
  }
  TextStream ts = platform::OpenTextStream(szPath, TextMode::kCreateReadWrite);
  if (!ts.is_open()) {
    std::printf("TELVini.Open :Unable to create %s.\n", szPath.c_str());
    return false;
  }
  std::printf("Creating new TELV.INI file as %s\n", szPath.c_str());
  const bool bWritten = ts.Write(szText);
  return ts.Close() && bWritten;
}

// Copies the entry lines that `lr` reads, up to the end of the section,
// into `psc`, unless they take more than kMaxCopied bytes; then, or after a
// read error, the copy holds no lines.
void CopySection(LineReader& lr, TELVini::SectionCopy* psc) {
  psc->bLinesKept = false;
  psc->szText.clear();
  psc->vcl.clear();
  size_t cbKept = 0;
  while (const std::optional<EntryLine> oel = NextEntryLine(lr)) {
    cbKept += oel->svText.size() + sizeof(TELVini::CopiedLine);
    if (cbKept > kMaxCopied) {
      break;
    }
    psc->vcl.push_back({static_cast<uint32_t>(psc->szText.size()),
                        static_cast<uint8_t>(oel->svText.size()), oel->bCut,
                        oel->bEqualsBeyond});
    psc->szText += oel->svText;
  }
  psc->bLinesKept = cbKept <= kMaxCopied && !lr.pts->failed();
  if (!psc->bLinesKept) {
    psc->szText = std::string();
    psc->vcl = std::vector<TELVini::CopiedLine>();
  }
}

// The raw bytes of `szPath` from `lStart` on, `cb` of them, read in one
// piece; nullopt when the file cannot be read or has fewer.
std::optional<std::string> ReadRaw(const std::string& szPath, int64_t lStart,
                                   size_t cb) {
  std::string szRaw(cb, '\0');
  if (platform::ReadAtPath(szPath, lStart, szRaw.data(), cb) !=
      static_cast<int64_t>(cb)) {
    return std::nullopt;
  }
  return szRaw;
}

// True while the file of `sc` still holds the bytes copied: its stamps
// show changes made with write(2) but may miss one made through a shared
// mapping, so what the copy stands for is read again and compared.
bool CopiedBytesHold(const TELVini::SectionCopy& sc) {
  const std::optional<std::string> oszNow =
      ReadRaw(sc.szPath, sc.lRawStart, sc.szRaw.size());
  return oszNow && *oszNow == sc.szRaw;
}

// Reads `szPath` for the header line `szHeader`, asking for no write access,
// and judges the file into `*ppv`. kFound puts the offset behind it in
// `plPos` and, when `psc` is not null, the section's entry lines into
// `*psc`, with the range of raw bytes it stands for (lRawStart, and the
// size of szRaw, which is left to be read). A file that cannot be opened or
// is refused, or an offset beyond 32 bits, counts as kReadError.
Scan LocateSection(const std::string& szPath, const std::string& szHeader,
                   int32_t* plPos, TELVini::SectionCopy* psc,
                   ProfileVerdict* ppv) {
  TextStream ts = OpenProfile(szPath, TextMode::kRead, ppv);
  if (!ts.is_open()) {
    return Scan::kReadError;
  }
  int64_t lLine = 0;
  const Scan scan = FindHeader(ts, szHeader, &lLine);
  if (scan != Scan::kFound) {
    return scan;
  }
  const std::optional<int32_t> olPos = SectionOffset(ts.Tell());
  if (!olPos) {
    return Scan::kReadError;
  }
  *plPos = *olPos;
  if (psc != nullptr) {
    // The header search stopped behind a line end, so the pieces read from
    // here on are the ones Get reads from lSectPos.
    LineReader lr{&ts, {}, {}};
    CopySection(lr, psc);
    // From the line end that puts the header at the start of a line to the
    // byte that ended the section (a header's '[', a Ctrl-Z), or the end of
    // the file; for a section too large to keep, the header line alone.
    const std::optional<platform::FileStamp> ofi = ts.Stamp();
    const int64_t lLength = ofi ? ofi->size : 0;
    psc->lRawStart = lLine > 0 ? lLine - 1 : 0;
    const int64_t lEnd =
        psc->bLinesKept ? std::min(ts.Tell() + 1, lLength) : *olPos;
    psc->szRaw.assign(
        static_cast<size_t>(std::max<int64_t>(lEnd - psc->lRawStart, 0)), '\0');
  }
  return Scan::kFound;
}

// Appends the header line `szHeader` of section `szSec` at the end of the
// text of `szPath`, unless it turned up there meanwhile (another run may
// have appended it), and prints that it did. Puts the offset behind the
// header in `plPos`. False when the file is refused (`*ppv`), cannot be
// written or its end not reached.
bool AppendSection(const std::string& szPath, const std::string& szHeader,
                   const char* szSec, int32_t* plPos, ProfileVerdict* ppv) {
  TextStream ts = OpenProfile(szPath, TextMode::kReadWrite, ppv);
  if (!ts.is_open()) {
    return false;
  }
  // Another run may be appending the same header: under the file's own lock
  // the file is read again, so the header goes in once. The lock is on the
  // profile, never on a directory, which may be a network directory that a
  // run holds locked for its whole scan. Where the file system has no
  // locks, the header is appended as it always was; a wait that a stop
  // signal ended appends nothing.
  if (!ts.LockExclusive() && errno == EINTR) {
    return false;
  }
  // Reading to the end of the text puts the stream where the header
  // belongs. Bytes that lie dead behind a Ctrl-Z there stay behind it: the
  // new section must not bring them to life as its entries.
  const Scan scan = FindHeader(ts, szHeader);
  if (scan == Scan::kReadError ||
      (scan == Scan::kMissing &&
       !ts.WriteAtEndOfText("\n" + szHeader + "\n"))) {
    return false;
  }
  const std::optional<int32_t> olPos = SectionOffset(ts.Tell());
  if (!ts.Close() || !olPos) {
    return false;
  }
  if (scan == Scan::kMissing) {
    std::printf("Adding [%s] entry to TELV.INI.\n", szSec);
  }
  *plPos = *olPos;
  return true;
}

int16_t StartsWithOneOf(const char* szValue, std::string_view svSet) {
  // An empty value says neither yes nor no.
  return szValue[0] != '\0' && svSet.find(szValue[0]) != std::string_view::npos
             ? 1
             : 0;
}

// An open that fails for want of descriptors or memory tells nothing of the
// file: passing over it would take the parent's profile, or make a new one.
bool SystemLacksMeans(int iError) {
  return iError == EMFILE || iError == ENFILE || iError == ENOMEM;
}

}  // namespace

int16_t TELVini::findfile() {
  ProfileFound pf;
  return FindProfile(&pf) == Found::kFile ? 1 : 0;
}

TELVini::Found TELVini::FindProfile(ProfileFound* ppf) {
  ppf->bCopyHolds = false;
  ppf->oszDir = platform::CurrentDirectory();
  const std::optional<std::string>& oszDir = ppf->oszDir;
  if (!oszDir) {
    return Found::kNone;
  }
  // At the root the first candidate is "//TELV.INI", which opens all the same.
  const std::string szCandidates[] = {*oszDir + "/" + kProfileName,
                                      ParentProfile(*oszDir)};
  for (const std::string& szCandidate : szCandidates) {
    // What cannot be stat'ed cannot be opened. The file of the copy, still
    // as it was, opened before and would open now: a change of its
    // permissions would have changed its identity.
    std::optional<uint32_t> oiLink;
    const std::optional<platform::FileStamp> ofi =
        platform::StampAndLinkOfPath(szCandidate, &oiLink);
    if (!ofi) {
      continue;
    }
    ppf->bCopyHolds =
        scCopy.bValid && szCandidate == scCopy.szPath && *ofi == scCopy.fi;
    // What is no regular file is not opened at all: a FIFO would wait.
    errno = 0;
    const bool bFound =
        ppf->bCopyHolds || !platform::IsRegularFile(*ofi) ||
        platform::OpenTextStream(szCandidate, TextMode::kRead).is_open();
    if (bFound || SystemLacksMeans(errno)) {
      szFilename = szCandidate;
      ppf->fi = *ofi;
      ppf->oiLink = oiLink;
      return bFound ? Found::kFile : Found::kCannotTell;
    }
  }
  return Found::kNone;
}

TELVini::TELVini()
    : szSection{},
      szReturnbuf{},
      szFilename(),
      lSectPos(0),
      bValueCut(false),
      bEntryFound(false) {}

bool TELVini::ValueWasCut() const { return bValueCut; }

bool TELVini::EntryWasFound() const { return bEntryFound; }

const ProfileVerdict& TELVini::JudgeAncestorsOf(const std::string& szDir) {
  // Only their owners may change directories that none else may write:
  // once judged, they stand for the rest of the object's life.
  if (!bAncestorsJudged || szAncestorsOf != szDir) {
    pvAncestors = JudgeAncestors(szDir);
    szAncestorsOf = szDir;
    bAncestorsJudged = true;
  }
  return pvAncestors;
}

const ProfileVerdict& TELVini::Trust() const { return pvTrust; }

const ProfileVerdict& TELVini::JudgeFile() {
  std::optional<uint32_t> oiLink;
  const std::optional<platform::FileStamp> ofi =
      platform::StampAndLinkOfPath(szFilename, &oiLink);
  pvTrust = ofi ? JudgeProfile(*ofi, oiLink)
                : Refused(std::string("cannot be looked at: ") +
                          std::strerror(errno));
  if (const std::optional<std::string> oszDir = platform::CurrentDirectory()) {
    AddAncestors(&pvTrust, JudgeAncestorsOf(*oszDir));
  }
  return pvTrust;
}

int16_t TELVini::Open(const char* szSec) {
  bool bCopyChecked = false;
  return OpenSection(szSec, &bCopyChecked);
}

int16_t TELVini::OpenSection(const char* szSec, bool* pbCopyChecked) {
  // Taken ahead of the first look at the file: only a file that has not
  // changed for a while before it may be trusted to show a later change.
  const platform::RealTime rtStart = platform::RealTimeNow();
  if (szSec == nullptr) {
    szSec = "";
  }
  // szSection keeps what fits; the file gets the whole name.
  (void)CopyText(szSection, szSec);
  // Such a name would write a header that no later Open could find.
  if (std::strpbrk(szSec, "\r\n\x1a") != nullptr) {
    return 0;
  }
  pvTrust = ProfileVerdict();
  ProfileFound pf;
  const Found found = FindProfile(&pf);
  const platform::FileStamp& fi = pf.fi;
  const std::optional<std::string>& oszDir = pf.oszDir;
  if (found == Found::kCannotTell) {
    std::printf("TELVini.Open :Unable to open %s: %s.\n", szFilename.c_str(),
                std::strerror(errno));
    return 0;
  }
  if (found == Found::kFile) {
    pvTrust = JudgeProfile(fi, pf.oiLink);
  }
  // Without a current directory no profile is found or made.
  if (oszDir) {
    AddAncestors(&pvTrust, JudgeAncestorsOf(*oszDir));
  }
  if (pvTrust.trust == ProfileTrust::kRefused) {
    if (found == Found::kNone) {
      szFilename = *oszDir + "/" + kProfileName;  // the one it would make
    }
    scCopy = SectionCopy();
    return 0;
  }
  if (pf.bCopyHolds && scCopy.szSec == szSec && CopiedBytesHold(scCopy)) {
    lSectPos = scCopy.lSectPos;
    *pbCopyChecked = true;
    return 1;
  }
  scCopy = SectionCopy();
  if (found == Found::kNone) {
    // Without a current directory the path stays empty and cannot be created.
    szFilename = oszDir ? *oszDir + "/" + kProfileName : std::string();
    // The date only for the new file's first line: the local time zone it
    // needs is read from the system's files.
    if (!CreateProfile(szFilename, platform::LocalDateText(), szSec)) {
      return 0;
    }
  }
  // A copy is worth making only of a file whose stamps can be trusted.
  SectionCopy scNew;
  const bool bMayCopy = found == Found::kFile &&
                        platform::ChangesWouldShow(szFilename, fi, rtStart);
  // Write access is asked for only when the section has to be appended, so a
  // read-only profile that holds the section still serves.
  const std::string szHeader = std::string("[") + szSec + "]";
  int32_t lPos = 0;
  const Scan scan = LocateSection(szFilename, szHeader, &lPos,
                                  bMayCopy ? &scNew : nullptr, &pvTrust);
  const bool bOpened =
      scan != Scan::kReadError &&
      (scan != Scan::kMissing ||
       AppendSection(szFilename, szHeader, szSec, &lPos, &pvTrust));
  AddAncestors(&pvTrust, pvAncestors);
  if (!bOpened) {
    return 0;
  }
  lSectPos = lPos;
  // The copy holds what the file held only if it did not change meanwhile;
  // the bytes it stands for are read once that is sure.
  if (bMayCopy && scan == Scan::kFound &&
      platform::StampOfPath(szFilename) == fi) {
    std::optional<std::string> oszRaw =
        ReadRaw(szFilename, scNew.lRawStart, scNew.szRaw.size());
    if (oszRaw && platform::StampOfPath(szFilename) == fi) {
      scNew.szRaw = std::move(*oszRaw);
      scNew.bValid = true;
      scNew.szPath = szFilename;
      scNew.szSec = szSec;
      scNew.fi = fi;
      scNew.lSectPos = lPos;
      scCopy = std::move(scNew);
      *pbCopyChecked = true;
    }
  }
  return 1;
}

int16_t TELVini::Lookup(const char* szSec, const char* szVarn) {
  bool bCopyChecked = false;
  if (OpenSection(szSec, &bCopyChecked) == 0) {
    szReturnbuf[0] = '\0';
    bValueCut = false;
    bEntryFound = false;
    return 0;
  }
  // The copy was compared with the file, or made from it, a moment ago:
  // reading the file once more would tell nothing that a change right
  // after this lookup would not.
  if (bCopyChecked && scCopy.bLinesKept) {
    GetFromCopy(szVarn);
  } else {
    (void)Get(szVarn);
  }
  return 1;
}

void TELVini::GetFromCopy(const char* szVarn) {
  szReturnbuf[0] = '\0';
  bValueCut = false;
  bEntryFound = false;
  const std::string_view svKey = szVarn != nullptr ? szVarn : "";
  for (const CopiedLine& cl : scCopy.vcl) {
    const EntryLine el{
        std::string_view(scCopy.szText).substr(cl.lStart, cl.cbText), cl.bCut,
        cl.bEqualsBeyond};
    if (TakeValue(el, svKey, szReturnbuf, &bValueCut)) {
      bEntryFound = true;
      return;
    }
  }
}

const char* TELVini::Get(const char* szVarn) {
  if (scCopy.bValid && scCopy.bLinesKept && scCopy.szPath == szFilename &&
      scCopy.lSectPos == lSectPos &&
      platform::StampOfPath(szFilename) == scCopy.fi &&
      CopiedBytesHold(scCopy)) {
    GetFromCopy(szVarn);
    return szReturnbuf;
  }
  szReturnbuf[0] = '\0';
  bValueCut = false;
  bEntryFound = false;
  const std::string_view svKey = szVarn != nullptr ? szVarn : "";
  TextStream ts = OpenProfile(szFilename, TextMode::kRead, &pvTrust);
  AddAncestors(&pvTrust, pvAncestors);
  if (!ts.is_open() || pvTrust.trust == ProfileTrust::kRefused ||
      !ts.Seek(lSectPos)) {
    return szReturnbuf;
  }
  LineReader lr{&ts, {}, {}};
  while (const std::optional<EntryLine> oel = NextEntryLine(lr)) {
    if (TakeValue(*oel, svKey, szReturnbuf, &bValueCut)) {
      bEntryFound = true;
      break;
    }
  }
  return szReturnbuf;
}

const char* TELVini::List(int16_t iListIndex) {
  TextStream ts = OpenProfile(szFilename, TextMode::kRead, &pvTrust);
  AddAncestors(&pvTrust, pvAncestors);
  if (!ts.is_open() || pvTrust.trust == ProfileTrust::kRefused) {
    return kCantOpen;
  }
  szReturnbuf[0] = '\0';
  if (!ts.Seek(lSectPos)) {
    return szReturnbuf;
  }
  // A negative index has always given the first entry line, as 0 does.
  const int16_t iWanted = std::max<int16_t>(iListIndex, 0);
  int16_t iCount = 0;
  LineReader lr{&ts, {}, {}};
  while (const std::optional<EntryLine> oel = NextEntryLine(lr)) {
    if (iCount == iWanted) {
      (void)CopyText(szReturnbuf, oel->svText);
      break;
    }
    ++iCount;
  }
  return szReturnbuf;
}

int16_t TELVini::yes(const char* szVarn) {
  return StartsWithOneOf(Get(szVarn), "Yy1tT");
}

int16_t TELVini::no(const char* szVarn) {
  return StartsWithOneOf(Get(szVarn), "Nn0fF");
}

void TELVini::Close() {
  szSection[0] = '\0';
  lSectPos = 0;
}

namespace {

// A text as TELVini's C texts hold it: up to its first NUL.
std::string UpToNul(std::string_view sv) {
  return std::string(sv.substr(0, sv.find('\0')));
}

// The entry lines of the section of `sv` through `visit`, which returns
// true to stop; false when the file cannot be read there.
bool ReadEntryLines(const SectionView& sv,
                    const std::function<bool(const EntryLine&)>& visit) {
  ProfileVerdict pv;
  TextStream ts = OpenProfile(sv.szFilename, TextMode::kRead, &pv);
  if (sv.lSectPos < 0 || !ts.is_open() || !ts.Seek(sv.lSectPos)) {
    return false;
  }
  LineReader lr{&ts, {}, {}};
  while (const std::optional<EntryLine> oel = NextEntryLine(lr)) {
    if (visit(*oel)) {
      break;
    }
  }
  return !ts.failed();
}

}  // namespace

int16_t OpenSectionView(const char* szSec, SectionView* psv) {
  *psv = SectionView();
  TELVini ini;
  if (ini.findfile() == 0) {
    // Where no profile stands, a run would make one, unless the
    // directories above refuse it.
    if (const std::optional<std::string> oszDir =
            platform::CurrentDirectory()) {
      psv->pvTrust = JudgeAncestors(*oszDir);
    }
    return 0;
  }
  psv->szFilename = ini.szFilename;
  const ProfileVerdict pvJudged = ini.JudgeFile();
  psv->pvTrust = pvJudged;
  int32_t lPos = 0;
  const bool bFound =
      psv->pvTrust.trust != ProfileTrust::kRefused &&
      LocateSection(psv->szFilename, std::string("[") + szSec + "]", &lPos,
                    nullptr, &psv->pvTrust) == Scan::kFound;
  AddAncestors(&psv->pvTrust, pvJudged);
  if (!bFound) {
    return 0;
  }
  psv->lSectPos = lPos;
  return 1;
}

bool ForEachEntryLine(const SectionView& sv,
                      const std::function<void(const ViewLine&)>& visit) {
  return ReadEntryLines(sv, [&visit](const EntryLine& el) {
    visit(ViewLine{std::string(el.svText), el.bCut});
    return false;
  });
}

std::string GetFromView(const SectionView& sv, const char* szVarn, bool* pbCut,
                        bool* pbFound) {
  const std::string_view svKey = szVarn != nullptr ? szVarn : "";
  std::string szValue;
  *pbCut = false;
  bool bFound = false;
  (void)ReadEntryLines(sv, [&](const EntryLine& el) {
    const std::optional<size_t> olValue = ValueStart(el, svKey);
    if (olValue) {
      szValue = UpToNul(el.svText.substr(*olValue));
      *pbCut = el.bCut;
      bFound = true;
    }
    return olValue.has_value();
  });
  if (pbFound != nullptr) {
    *pbFound = bFound;
  }
  return szValue;
}

std::string EntryLineValue(const ViewLine& vl) {
  const std::string_view svText = vl.szText;
  size_t lKey = svText.find('=');
  if (lKey == std::string_view::npos) {
    lKey = 0;
    while (lKey < svText.size() && IsAsciiAlnum(svText[lKey])) {
      ++lKey;
    }
  }
  const EntryLine el{svText, vl.bCut, false};
  const std::optional<size_t> olValue = ValueStart(el, svText.substr(0, lKey));
  return olValue ? UpToNul(svText.substr(*olValue)) : std::string();
}
