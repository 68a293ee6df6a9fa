// Handlers side by side (-j above 1): the scan hands over each message of
// mail as it reaches it, and its handler starts as soon as a place is free,
// its program runs for no other message and its recipient's earlier mail
// is done. Everything a message leaves is as for one handler at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/QUORP_dispatch.h"
#include "dispatcher/QUORP_queue.h"
#include "dispatcher/QUORP_report.h"
#include "packet/jobs.h"
#include "packet/walk.h"
#include "platform/file.h"
#include "platform/spawn.h"

// The name of place `iPlace` (from 0)'s extract: "QUORP.X01" and on, a
// name the host has no use for.
std::string ExtractNameOfPlace(size_t iPlace);

class SideBySide {
 public:
  // How many messages may wait for their program or their recipient
  // before the scan waits too: the rest of LOCAL.NET stays on the disk.
  static constexpr size_t kMaxWaiting = 256;

  // For the run `run` on LOCAL.NET open as `hFile`, with run.iJobs places.
  SideBySide(const QuorpRun& run, platform::File& hFile, RunQueue* pq,
             DeliveryLog& log, RunTally* pTally);
  // Waits for what still runs, as Finish does.
  ~SideBySide();
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;

  // Takes the pending message at `entry` (its recipient's name and its
  // identity in `dr`), whose handler starts when it may. One that can have
  // none is concluded at once. Returns once it runs or waits, having
  // concluded the messages whose handlers ended meanwhile; waits for one to
  // end when every place is taken.
  void Take(const packet::Entry& entry, const DispatchRec& dr);

  // Starts what waits, unless the run stops, and concludes every message
  // as its handler ends, until none runs.
  void Finish();

  // A message's dispatch ended the scan: LOCAL.NET was replaced, or the
  // profile may no longer be used.
  bool EndScan() const { return bEndScan; }
  bool ProfileRefused() const { return bProfileRefused; }
  // True once after a handler ended: it may have written to LOCAL.NET.
  bool TakeChanged();

 private:
  struct Job;
  void StartWhatMay();
  bool FinishOne(platform::HandlerPool::Block block);
  void Close(Job& job);
  bool Stopping() const;

  const QuorpRun& run;
  platform::File& hFile;
  RunQueue* pq;
  DeliveryLog& log;
  RunTally* pTally;
  packet::JobBoard board;
  platform::HandlerPool pool;
  std::vector<std::string> vszPlaceNames;
  std::vector<ExtractAt> vPlaces;
  std::unique_ptr<bool[]> pbCleared;  // each place's ExtractAt::pbCleared
  std::vector<bool> vbPlaceTaken;
  std::vector<std::unique_ptr<Job>> vJobs;
  bool bEndScan = false;
  bool bProfileRefused = false;
  bool bChanged = false;
};
