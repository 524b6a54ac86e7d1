#pragma once
// Steps a freshly forked child takes before exec. Every one is async-signal-safe, so they may run after fork in a
// multi-threaded parent.

namespace kova::support {

// Raises this process's soft limit on open files to its hard limit, so that it can hold many connections, and keeps
// the soft limit it had for the children that run_process, spawn_child, spawn_detached and spawn_on_pty start: each
// starts with what it would have had. Called at start, before any other thread.
void raise_open_file_limit();

}  // namespace kova::support

namespace kova::support::child {

// Moves a descriptor that sits on 0, 1 or 2 above them (close-on-exec), so redirecting the standard ones cannot
// clobber it; -1 on failure.
int above_standard(int fd);

// Marks every descriptor above 2 close-on-exec; the status pipe must survive until exec.
void close_others_on_exec(int status_fd);

// Default dispositions for every signal and an empty mask, the C library's internal signals included.
void reset_signals();

// The soft limit on open files the process had before raise_open_file_limit(), if it raised it. After
// close_others_on_exec(), which may need the raised limit to reach every descriptor.
void restore_open_file_limit();

}  // namespace kova::support::child
