#pragma once
// Shared pieces of the fuzz targets: a private scratch directory per fuzzing process,
// whole-file writes into it, and the two ways a builder fatal exit may end an input.
//
// The targets are built twice: as libFuzzer targets (VESK_FUZZING, where a fatal exit
// unwinds, see common/fatal.h) and into the normal test suite, which replays the kept
// inputs each in a forked child of its own (tests/fuzz-regressions). There a fatal exit
// ends the child with status 255 as in the tool, and a fatal exit where none may happen
// ends it with abort(), like any other finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fatal.h"

// The targets' own bookkeeping (models, byte-wise comparisons) gives libFuzzer nothing to
// learn from and, instrumented, would cost more than the code under test.
#if defined(__clang__)
#define VESK_FUZZ_HARNESS __attribute__((no_sanitize("coverage")))
#else
#define VESK_FUZZ_HARNESS
#endif

namespace vesk_fuzz {

// A directory of this process's own, made once and removed when the process ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vesk-fuzz-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::string file(const std::string &name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Replaces the file's content with the given bytes; false when it cannot be written.
inline bool write_file(const std::string &path, const void *data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto *p = static_cast<const unsigned char *>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return done == size;
}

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
