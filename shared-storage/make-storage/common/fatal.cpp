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
