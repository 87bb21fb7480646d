// The one exit path of a failing builder command, and the order of its last steps: the
// message and its line feed, a flush of that stream, the removal of the temporary outputs,
// exit(-1). In fuzz builds with unwinding on, it throws after the message instead, so the
// fuzz targets can run the readers on hostile input without the process ending.
#include "fatal.h"

#include <cstdio>
#include <cstdlib>

#include "temporary_outputs.h"

namespace {
#ifdef VESK_FUZZING
bool unwind_instead_of_exit = false;
#endif

[[noreturn]] void fatal_on(FILE *stream, const char *format, va_list args) {
  std::vfprintf(stream, format, args);
  std::fputc('\n', stream);
  std::fflush(stream);
#ifdef VESK_FUZZING
  if (unwind_instead_of_exit) throw VeskFatalExit{255};
#endif
  // A failed command leaves none of its temporary files behind.
  vesk_remove_temporary_outputs();
  std::exit(-1);
}
}  // namespace

#ifdef VESK_FUZZING
void vesk_fatal_set_unwind(bool on) { unwind_instead_of_exit = on; }
#endif

void vesk_fatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fatal_on(stderr, format, args);
}

void vesk_fatal_stdout(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fatal_on(stdout, format, args);
}
