#pragma once
// Temporary outputs of a command (".rules.raw", the ".raw" files of mksbins). A command
// names each temporary file it is going to write before it writes it; a fatal exit removes
// every name still held, so that a failed command (a full disk, a failed check, a failed
// rename) leaves no temporary file behind. A name is let go once its file was renamed into
// place. Names are kept per process: a build child inherits its parent's.
void vesk_hold_temporary_output(const char *path);
void vesk_release_temporary_output(const char *path);

// Removes the file of every name still held and forgets them; the fatal exits call it.
void vesk_remove_temporary_outputs();
