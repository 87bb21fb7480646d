#include "fatal.h"

#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void fatal_on(FILE *stream, const char *format, va_list args) {
  std::vfprintf(stream, format, args);
  std::fputc('\n', stream);
  std::fflush(stream);
  std::exit(-1);
}
}  // namespace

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
