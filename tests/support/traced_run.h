#pragma once
// Test support: running the built tool under strace, to watch its system calls or to stop
// it at one of them (fault injection).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace vesk_test {

inline constexpr const char *STRACE = "/usr/bin/strace";

// Whether strace is there and may trace here (containers may forbid ptrace).
inline bool can_trace() {
  if (!std::filesystem::exists(STRACE)) return false;
  TempDir dir;
  return run_in(dir.path, STRACE, {"-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
}

// Runs tool with args in cwd under strace with the given options (-f, filters, output).
// The leak checker of a sanitizer build refuses to run under a tracer: it is off for the run.
inline RunResult run_traced(const std::filesystem::path &cwd, std::vector<std::string> strace_options,
                            const std::string &tool, const std::vector<std::string> &args) {
  strace_options.push_back(tool);
  strace_options.insert(strace_options.end(), args.begin(), args.end());
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
  RunResult r = run_in(cwd, STRACE, strace_options);
  if (asan)
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  return r;
}

}  // namespace vesk_test
