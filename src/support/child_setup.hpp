#pragma once
// Steps a freshly forked child takes before exec. Every one is async-signal-safe, so they may run after fork in a
// multi-threaded parent.

namespace kova::support::child {

// Moves a descriptor that sits on 0, 1 or 2 above them (close-on-exec), so redirecting the standard ones cannot
// clobber it; -1 on failure.
int above_standard(int fd);

// Marks every descriptor above 2 close-on-exec; the status pipe must survive until exec.
void close_others_on_exec(int status_fd);

// Default dispositions for every signal and an empty mask, the C library's internal signals included.
void reset_signals();

}  // namespace kova::support::child
