#pragma once
// Builder failures are fatal: the numbered message goes to standard error with a line
// feed, the temporary outputs the process holds are removed (temporary_outputs.h), and the
// process ends with exit(-1) (status 255). Every fatal exit of the builder goes through
// here, so a fuzz build can turn it into a catchable unwind.
#include <cstdarg>

[[noreturn]] void vesk_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same on standard output (the parent's reports about a failed child).
[[noreturn]] void vesk_fatal_stdout(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef VESK_FUZZING
// Fuzz builds only: while unwinding is on, a fatal exit prints its message as usual and
// then throws this instead of ending the process, so that a fuzz target can run the readers
// in-process input after input. Off by default: the tool of a fuzz build still exits.
struct VeskFatalExit {
  int status;
};
void vesk_fatal_set_unwind(bool on);
#endif
