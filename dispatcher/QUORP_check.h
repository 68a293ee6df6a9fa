// QUORP --check: what a run of one network would do, found by reading the
// host's files only. Nothing is written and no handler is started.
#pragma once

// Shows, one fact per plain line on stdout, the host files as named and as
// opened here, the network's record, the [quorp] entries and what each
// handler resolves to, warnings for files that other users may write, and
// each pending message with the handler it would get. `av` is as for
// GetDefNetNum: av[0] the program, then the arguments that are no options,
// ended by a null entry. Returns 78 when a run would refuse the profile, 0
// when every pending message has a handler that can run, 75 when another
// run holds the network, else 1 (LOCAL.NET cannot be opened or locked, or a
// message would find no handler to run). With `iJobs` above 1 (-j), it
// also shows how many handlers would run side by side, and behind each
// message what it would wait for as the run starts: the program that
// another message runs, its recipient's earlier mail, or a free place.
int RunCheck(const char* const* av, int iJobs);
