#pragma once
// Builder failures are fatal: the numbered message goes to standard error with a line
// feed and the process ends with exit(-1) (status 255). Every fatal exit of the builder
// goes through here, so a fuzz build can turn it into a catchable unwind.
#include <cstdarg>

[[noreturn]] void vesk_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same on standard output (the parent's reports about a failed child).
[[noreturn]] void vesk_fatal_stdout(const char *format, ...) __attribute__((format(printf, 1, 2)));
