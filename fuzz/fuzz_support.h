#pragma once
// Shared pieces of the fuzz targets: the two ways a builder fatal exit may end an input, and
// findings. A target's private scratch directory is a static vesk_test::TempDir (made once,
// removed when the process ends), its whole-file writes vesk_test::write_file.
//
// The targets are built twice: as libFuzzer targets (VESK_FUZZING, where a fatal exit
// unwinds, see common/fatal.h) and into the normal test suite, which replays the kept
// inputs each in a forked child of its own (tests/fuzz-regressions). There a fatal exit
// ends the child with status 255 as in the tool, and a fatal exit where none may happen
// ends it with abort(), like any other finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fatal.h"
#include "temp_dir.h"

// The targets' own bookkeeping (models, byte-wise comparisons) gives libFuzzer nothing to
// learn from and, instrumented, would cost more than the code under test.
#if defined(__clang__)
#define VESK_FUZZ_HARNESS __attribute__((no_sanitize("coverage")))
#else
#define VESK_FUZZ_HARNESS
#endif

namespace vesk_fuzz {

// A finding that the sanitizers cannot see (a wrong result): report it and stop, so that
// libFuzzer keeps the input.
[[noreturn]] inline void finding(const char *what) {
  std::fprintf(stderr, "vesk fuzz finding: %s\n", what);
  std::abort();
}

#ifdef VESK_FUZZING
// Runs f; false when it ended with a fatal exit (the sources were refused).
template <class F>
bool survives(F &&f) {
  try {
    f();
    return true;
  } catch (const VeskFatalExit &) {
    return false;
  }
}

// Runs f, for which a fatal exit is a finding.
template <class F>
void must_survive(const char *what, F &&f) {
  if (!survives(f)) finding(what);
}

inline void fatal_exits_unwind() { vesk_fatal_set_unwind(true); }
#else
inline const char *g_must_survive = nullptr;

template <class F>
bool survives(F &&f) {
  f();
  return true;
}

template <class F>
void must_survive(const char *what, F &&f) {
  g_must_survive = what;
  f();
  g_must_survive = nullptr;
}

// A fatal exit ends the replay with status 255, unless it came where none may come.
inline void fatal_exits_unwind() {
  std::atexit([] {
    if (g_must_survive) finding(g_must_survive);
  });
}
#endif

}  // namespace vesk_fuzz
