// The dispatch of one name-addressed packet (its extract, its handler's
// start, the processed mark, the notice) and the run's record it works
// from. Private to the dispatcher: start-up fills the record, the scan
// passes it down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/QUORP_report.h"
#include "include/host_records.h"
#include "netdir/NETDIR.h"
#include "packet/append.h"
#include "packet/queue_state.h"
#include "platform/checked_open.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/spawn.h"
#include "platform/stop_signals.h"

// The notice files a run appended to, each kept open (without its lock),
// so that the notices reach the disk in one flush at the end of the run,
// before its lock goes and before the queue's state is written, instead of
// one flush each. A run that is killed loses nothing by the wait: what it
// appended is the system's to write out. A crash of the system may take a
// notice away: the failed message is never marked, and its notice is
// written again when it is dispatched again. Under retrying the journal
// records a notice as given, so there each one is flushed at once instead
// (QuorpRun::bNoticesJournaled).
class NoticeFlush {
 public:
  // Keeps the file `hAppended` of identity `id` (at `szHost`, for
  // messages), whose notice just appended ends at `lEnd`, for the flush,
  // unless it is kept already. False when it cannot be kept: then the
  // caller flushes it at once.
  bool Keep(const platform::File& hAppended, const platform::FileIdentity& id,
            const char* szHost, int64_t lEnd);

  // True when the kept file of identity `id` has the length `lLength` at
  // which the run's last notice in it ended: nothing was appended since, so
  // it still ends whole and need not be walked again.
  bool EndsAsLeft(const platform::FileIdentity& id, int64_t lLength) const;

  // Flushes every file kept to the disk and lets it go. False, with the
  // host path of one that could not be flushed in `pszFailed`, when not
  // all of them reached it.
  bool Flush(std::string* pszFailed);

 private:
  struct Kept {
    platform::FileIdentity id;
    platform::File hFile;
    std::string szHost;
    int64_t lEnd;  // where the run's last notice in it ended
  };
  std::vector<Kept> vKept;
};

// What the dispatches of a run leave in the run's state.
struct RunWrites {
  // The extract's name was cleared the careful way once in this run.
  bool bExtractNameCleared = false;
  NoticeFlush notices;
  // The notice file as it was found to end torn, after the looks that
  // wait for a packet on its way: while its length at the lock stays the
  // same, nothing came behind, and the run's later notices need not wait.
  struct TornNotices {
    platform::FileIdentity id;
    int64_t lLength = 0;
    packet::Tail tail;
  };
  std::optional<TornNotices> oTorn;
};

// The state of one run beyond the globals, made at start-up from the
// options and the network found. The dispatches only read it, but for
// what they leave through `pWrites`: the extract's name cleared, the
// notice files kept for the flush, and a notice file found torn.
struct QuorpRun {
  ReportMode rm;
  int iTimeout = 0;  // seconds a handler may run; 0: no limit
  int iJobs = 1;     // handlers that may run side by side
  // --retry or --only: the attempt and the next due time in the log, and
  // the run's summary line.
  bool bQueueView = false;
  // --retry: the queue's journal records each notice as given right after
  // it is written, so the notice must reach the disk first; a crash then
  // repeats it at most, and never loses it. Without, they wait for the
  // run's one flush.
  bool bNoticesJournaled = false;
  int64_t lOnly = -1;  // --only: the one message's offset, or -1
  // The network directory in the form the platform opens: its host path's
  // directory part translated once (the case-blind walk of the host's
  // names costs directory reads), and the text behind its last separator,
  // which names no directory of its own.
  std::string szNetDirOpen;
  std::string szNetTail;
  // Where the handler finds its packet, native and absolute, so they hold
  // wherever the handler goes: the extract and the network directory.
  std::string szExtractPath;
  std::string szNetDirPath;
  // The extract's name exactly as the run forms it, its directory found
  // once: the name the extract is made at, without a case-blind search.
  platform::NativeName nnExtract;
  int16_t netnumUsed = 0;        // the record of NETWORKS.DAT actually read
  unsigned iExtractMode = 0600;  // of the files made: from LOCAL.NET's
  const platform::StopSignals* pStop = nullptr;
  RunWrites* pWrites = nullptr;  // none for process_msg on its own
  // The identity of the LOCAL.NET scanned, which an open file keeps; none
  // for process_msg on its own.
  std::optional<platform::FileIdentity> oidLocal;
};

// The network directory of `Net` in the form the platform opens, into
// `pRun`'s szNetDirOpen and szNetTail.
void FindNetDir(QuorpRun* pRun);

// The extract's path and the network directory as a handler is told them,
// and the extract's exact name, into `pRun`; after FindNetDir.
void SetHandlerPaths(QuorpRun* pRun);

// A file of the network directory: its path as the host writes it, for
// messages, and the path every file operation uses.
struct NetFile {
  char szHost[kNetPathSize];
  std::string szOpen;
};

// The file `szFile` of the run's network directory.
NetFile FormNetFile(const QuorpRun& run, const char* szFile);

// Prints "ERROR: Can't write to PATH." for `szFnam` (quiet, with errno's
// reason behind PATH), or, for a `check` other than kFailed, "ERROR: Can't
// write to PATH: REASON.", the reason being `szWhy` where it says more than
// `check` does (another user's file: CheckedFile::why).
void ReportWriteFailure(
    const QuorpRun& run, const char* szFnam,
    platform::OpenCheck check = platform::OpenCheck::kFailed,
    const std::string& szWhy = std::string());

// The packet being dispatched: where it lies in LOCAL.NET and its header.
struct PacketAt {
  platform::File& hFile;  // LOCAL.NET
  int64_t lBeginHdr;      // offset of its header
  uint64_t cbPacket;      // its whole size
  net_header_rec* pnhr;   // the caller's header, as last read
};

// An extract file and how its handler is told it: QUORP.NET when one
// handler runs at a time; a name of each place's own when they run side by
// side.
struct ExtractAt {
  const char* szName = "QUORP.NET";  // argument 1 of the handler
  NetFile nf;                        // its paths in the network directory
  platform::NativeName nn;           // its exact name, found once
  std::string szPath;                // native and absolute: QUORP_EXTRACT
  // The name was cleared the careful way once in this run; none for
  // process_msg on its own.
  bool* pbCleared = nullptr;
};

// The extract QUORP.NET of `run`.
ExtractAt RunExtract(const QuorpRun& run);

// Takes the extract at `szOpen` away once its handler has ended. Where the
// directory refuses the removal, the file is emptied instead, so no
// message stays readable in it after its handler.
void RemoveExtract(const std::string& szOpen);

// The first steps of a dispatch: the packet is whole (`cbMissing` of its
// bytes lie beyond the end of LOCAL.NET) and the profile names its
// handler, into `pdr`. Prints and returns false when no handler is to run,
// `pdr` saying why.
[[nodiscard]] bool FindDispatchHandler(const QuorpRun& run, uint64_t cbMissing,
                                       DispatchRec* pdr);

// The steps between the handler found and its start: its line, the room
// for the mark, and the extract `ex` made and filled, open for reading in
// `phReader`, the handler's standard input. Prints and returns false when
// the handler is not to run (an extract made is taken away again); on
// true the extract is the caller's to remove once the handler has ended.
[[nodiscard]] bool PrepareHandler(const QuorpRun& run, const PacketAt& pkt,
                                  const ExtractAt& ex, DispatchRec* pdr,
                                  platform::File* phReader);

class HandlerContext;

// The start of the handler `pdr->szProgname` on the extract `ex`, open as
// `hExtract`: its arguments, its context and how it runs. Lives until the
// handler has been started.
struct HandlerStart {
  HandlerStart(const QuorpRun& run, const PacketAt& pkt, const ExtractAt& ex,
               const platform::File& hExtract, DispatchRec* pdr);
  ~HandlerStart();
  HandlerStart(const HandlerStart&) = delete;
  HandlerStart& operator=(const HandlerStart&) = delete;

  std::unique_ptr<HandlerContext> pContext;
  char szNet[16] = {};
  const char* apszArgs[3] = {};
  platform::SpawnOptions opts;
};

// The handler's end `sr` (`iError`: errno of a start that failed) into
// `pdr`, with the line that tells of a time limit or a start that failed.
void TakeHandlerResult(const QuorpRun& run, const platform::SpawnResult& sr,
                       int iError, DispatchRec* pdr);

// What follows the handler's run: the mark or, for a failed handler,
// pdr->bNoticeDue, unless LOCAL.NET is no longer the file scanned.
void RecordOutcome(const QuorpRun& run, const PacketAt& pkt, DispatchRec* pdr);

// The dispatch of one name-addressed packet, as process_msg describes it;
// `cbMissing` of its bytes lie beyond the end of LOCAL.NET, and `pdr->szTo`
// holds its recipient's name as read (empty when it could not be). Fills
// in `pdr` as it goes; a failed handler leaves pdr->bNoticeDue set, for
// the caller to append the notice or not. Returns 1 once the handler has
// run or its start was attempted.
int Dispatch(const QuorpRun& run, const PacketAt& pkt, uint64_t cbMissing,
             DispatchRec* pdr);

// Appends to PQRPTMP.NET an SSM packet that tells user 1 of this system
// that the handler `szProgname` for `szTo` ended with status `rc`. The
// packet goes out in one write at the end of the file, whoever else appends
// there, and reaches the disk with the run's other notices at its end
// (NoticeFlush), or at once outside a run. False, after its message, when
// it could not be written.
[[nodiscard]] bool AppendNotice(const QuorpRun& run, int rc,
                                const char* szProgname, const char* szTo);

// The last notice of a message given up, as AppendNotice writes it: how
// many attempts `qer` counts since when. The name is cut, not the count or
// the time, to keep to 77 characters.
[[nodiscard]] bool AppendGiveUpNotice(const QuorpRun& run,
                                      const packet::queue_entry_rec& qer,
                                      const char* szTo);
