// After a dispatch that the scan made: what the queue learns of it, the
// notices that calls for, and the quiet line that tells of a failure.
#pragma once

#include "dispatcher/QUORP_dispatch.h"
#include "dispatcher/QUORP_queue.h"
#include "dispatcher/QUORP_report.h"
#include "packet/walk.h"
#include "platform/file.h"

// After a dispatch: the queue learns how it went, and the notices it calls
// for are appended. Without retrying, every failed run of a handler gets
// its notice, as the host's other programs expect. `entry` is the
// message's packet in `hFile` (LOCAL.NET); `pdr`, its dispatch, gains the
// attempt, the next try and whether the message was given up.
void Conclude(const QuorpRun& run, RunQueue* pq, platform::File& hFile,
              const packet::Entry& entry, DispatchRec* pdr);
