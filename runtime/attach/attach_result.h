#pragma once
// What the last attach did, kept so that a module can say in words why protection is on or
// off (vesk_attach_result_text). The attach notes each step that decides its result; the
// note of a later attach replaces the earlier one.
#include <cerrno>

#include "vesk_runtime.h"

enum class AttachStep {
  none,               // nothing noted (no attach yet, or a result this note does not explain)
  attached_image,     // path: the restored image
  attached_dump,      // path: the mapped dump
  attached_database,  // path: the version-2 pattern database
  no_image,           // neither image candidate exists
  lock_file_missing,  // path: the lock file
  lock_refused,       // path: the lock file; error: errno of the lock request
  image_refused,      // path: the image that did not restore (damaged, truncated, foreign)
  no_root,            // path: the storage without a root record
};

// Records the step that decided the attach, with its file and errno where it has them.
void vesk_note_attach_step(AttachStep step, const char *path = nullptr, int error = 0);
// Records the result the attach returned; the note explains only that result.
void vesk_note_attach_result(int result);
