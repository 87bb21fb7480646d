#pragma once
// Restore self-test: compares a restored storage with the sources in the current
// directory. Returns only when every check passed; a failed check ends the process.
void test_restore_data(void *storage, void *region);
