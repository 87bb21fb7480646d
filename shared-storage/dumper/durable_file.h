#pragma once
// Crash-safe replacement of output files. Every output is written under a temporary name
// and renamed once it checked out; flushing the temporary file to disk before the rename,
// and the directory after it, makes sure that a crash or power loss right after the rename
// never leaves an empty or partial file where a good one stood.

// Flushes the file at path to disk (fsync). 0, or -1 with errno set. File systems and
// files that have nothing to flush (fsync gives EINVAL or EROFS) count as flushed.
int vesk_fsync_path(const char *path);

// Flushes the directory that holds path (so that a rename into it is on disk). Failures are
// not reported: by then the rename has happened and cannot be taken back.
void vesk_fsync_parent_directory(const char *path);

// rename(from, to), made durable: flushes from, renames it to to, flushes the directory.
// 0, or -1 with errno set by the step that failed; when flushing from fails nothing is
// renamed.
int vesk_durable_rename(const char *from, const char *to);
