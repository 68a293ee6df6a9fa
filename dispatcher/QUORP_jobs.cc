// Handlers side by side: the board says which waiting message may start,
// the pool runs the handlers, and each message is concluded as its handler
// ends, with the same steps as a dispatch one at a time.
#include "dispatcher/QUORP_jobs.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "dispatcher/QUORP_conclude.h"
#include "dispatcher/QUORP_globals.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/program_lookup.h"
#include "platform/stop_signals.h"

struct SideBySide::Job {
  packet::Entry entry;
  net_header_rec nhr{};  // as the mark finds it
  DispatchRec dr;
  uint64_t iTicket = 0;
  uint64_t iHandler = 0;  // the pool's number, while it runs
  size_t iPlace = 0;
};

namespace {

// What makes two handlers one program: the file found for the name, or,
// where none is found, the name itself (its start fails anyway).
std::string ProgramKey(const char* szProgname) {
  return platform::ProgramKey(platform::LookUpProgram(szProgname), szProgname);
}

// The extract of place `iPlace`: in the directory of QUORP.NET, named as
// exactly as QUORP.NET is.
// `szName` is the place's name, which must outlive the extract.
ExtractAt PlaceExtract(const QuorpRun& run, const std::string& szName,
                       bool* pbCleared) {
  ExtractAt ex;
  ex.szName = szName.c_str();
  ex.pbCleared = pbCleared;
  ex.nf = FormNetFile(run, szName.c_str());
  ex.nn.path = platform::ToPosixPath(ex.nf.szOpen);
  // QUORP.NET's absolute path, with this name in its place.
  const std::string& szMain = run.szExtractPath;
  ex.szPath =
      szMain.substr(0, szMain.size() - std::string("QUORP.NET").size()) +
      szName;
  return ex;
}

// Takes away what a run that was killed left at the place's name, in any
// case of it, whether or not this run's mail comes to that place: no
// extract of a message stays behind it. A name that cannot be cleared
// now is cleared the careful way at the place's first extract.
void ClearPlace(const ExtractAt& ex) {
  for (int iCase = 0; iCase < 4; ++iCase) {
    switch (platform::RemoveFile(platform::TranslatePath(ex.nf.szOpen))) {
      case platform::Removed::kAbsent:
        *ex.pbCleared = true;
        return;
      case platform::Removed::kFailed:
        return;
      case platform::Removed::kRemoved:
        break;
    }
  }
}

}  // namespace

std::string ExtractNameOfPlace(size_t iPlace) {
  char szName[16];
  (void)std::snprintf(szName, sizeof szName, "QUORP.X%02zu", iPlace + 1);
  return szName;
}

SideBySide::SideBySide(const QuorpRun& runIn, platform::File& hFileIn,
                       RunQueue* pqIn, DeliveryLog& logIn, RunTally* pTallyIn)
    : run(runIn),
      hFile(hFileIn),
      pq(pqIn),
      log(logIn),
      pTally(pTallyIn),
      board(static_cast<size_t>(runIn.iJobs)),
      pool(runIn.pStop),
      pbCleared(std::make_unique<bool[]>(board.places())),
      vbPlaceTaken(board.places(), false) {
  vszPlaceNames.reserve(board.places());
  for (size_t i = 0; i < board.places(); ++i) {
    vszPlaceNames.push_back(ExtractNameOfPlace(i));
    vPlaces.push_back(PlaceExtract(run, vszPlaceNames.back(), &pbCleared[i]));
    ClearPlace(vPlaces.back());
  }
}

SideBySide::~SideBySide() { Finish(); }

bool SideBySide::TakeChanged() { return std::exchange(bChanged, false); }

bool SideBySide::Stopping() const {
  return bEndScan || platform::StopSignals::Pending() != 0;
}

void SideBySide::Take(const packet::Entry& entry, const DispatchRec& dr) {
  auto pJob = std::make_unique<Job>();
  pJob->entry = entry;
  pJob->nhr = entry.header;
  pJob->dr = dr;
  if (!FindDispatchHandler(run, entry.missing_bytes, &pJob->dr)) {
    Close(*pJob);
    return;
  }
  pJob->iTicket = board.Add(pJob->dr.szTo, ProgramKey(pJob->dr.szProgname));
  vJobs.push_back(std::move(pJob));
  StartWhatMay();
  while (FinishOne(platform::HandlerPool::Block::kNo)) {
    StartWhatMay();
  }
  while (board.running() > 0 && (board.running() >= board.places() ||
                                 board.waiting() >= kMaxWaiting)) {
    (void)FinishOne(platform::HandlerPool::Block::kYes);
    StartWhatMay();
  }
}

void SideBySide::Finish() {
  StartWhatMay();
  while (FinishOne(platform::HandlerPool::Block::kYes)) {
    StartWhatMay();
  }
  // What still waits stays pending: the run stops, or the scan ended.
  vJobs.clear();
}

void SideBySide::StartWhatMay() {
  while (!Stopping()) {
    const std::optional<uint64_t> oTicket = board.NextToStart();
    if (!oTicket) {
      return;
    }
    Job* pJob = nullptr;
    for (const std::unique_ptr<Job>& p : vJobs) {
      if (p->iTicket == *oTicket) {
        pJob = p.get();
      }
    }
    size_t iPlace = 0;
    while (vbPlaceTaken[iPlace]) {
      ++iPlace;  // the board has a place free, so one is
    }
    (void)board.Start(*oTicket);  // the board offered it: it may
    Job& job = *pJob;
    const PacketAt pkt{hFile, job.entry.offset, PacketSize(job.nhr), &job.nhr};
    const ExtractAt& ex = vPlaces[iPlace];
    platform::File hReader;
    if (!PrepareHandler(run, pkt, ex, &job.dr, &hReader)) {
      (void)board.Finish(job.iTicket);
      Close(job);
      continue;
    }
    const HandlerStart start(run, pkt, ex, hReader, &job.dr);
    job.iHandler = pool.Start(job.dr.szProgname, start.apszArgs, start.opts);
    if (job.iHandler == 0) {
      TakeHandlerResult(run, platform::SpawnResult{}, errno, &job.dr);
      RecordOutcome(run, pkt, &job.dr);
      RemoveExtract(ex.nf.szOpen);
      (void)board.Finish(job.iTicket);
      Close(job);
      continue;
    }
    job.iPlace = iPlace;
    vbPlaceTaken[iPlace] = true;
  }
}

bool SideBySide::FinishOne(platform::HandlerPool::Block block) {
  const std::optional<platform::HandlerPool::Ended> oEnded =
      pool.WaitForOne(block);
  if (!oEnded) {
    return false;
  }
  for (const std::unique_ptr<Job>& p : vJobs) {
    if (p->iHandler != oEnded->handler) {
      continue;
    }
    Job& job = *p;
    const PacketAt pkt{hFile, job.entry.offset, PacketSize(job.nhr), &job.nhr};
    TakeHandlerResult(run, oEnded->result, 0, &job.dr);
    RecordOutcome(run, pkt, &job.dr);
    RemoveExtract(vPlaces[job.iPlace].nf.szOpen);
    vbPlaceTaken[job.iPlace] = false;
    (void)board.Finish(job.iTicket);
    bChanged = true;
    Close(job);
    return true;
  }
  return true;
}

// The steps after the dispatch, as for one handler at a time; the message
// leaves the board's list.
void SideBySide::Close(Job& job) {
  Conclude(run, pq, hFile, job.entry, &job.dr);
  ++pTally->aiOutcome[static_cast<int>(job.dr.outcome)];
  pTally->iGivenUp += job.dr.bGivenUp ? 1 : 0;
  log.Write(job.dr, job.entry.header, job.entry.offset, netnum);
  bEndScan = bEndScan || job.dr.bEndScan;
  bProfileRefused = bProfileRefused || job.dr.bProfileRefused;
  std::erase_if(vJobs,
                [&](const std::unique_ptr<Job>& p) { return p.get() == &job; });
}
