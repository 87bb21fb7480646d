#pragma once
// Support for the verification tests: the shared rule sources, edits of a copied source
// directory, and running a check in a forked child (every failed check ends its process).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tool_runner.h"

namespace verify_test {

namespace fs = std::filesystem;

inline fs::path sources_dir() { return fs::path(VESK_SOURCE_DIR) / "tests" / "verify" / "sources"; }

// Copies the shared rule sources into dir.
inline void copy_sources(const fs::path &dir) {
  for (const auto &entry : fs::directory_iterator(sources_dir()))
    fs::copy_file(entry.path(), dir / entry.path().filename(), fs::copy_options::overwrite_existing);
}

// Replaces the first occurrence of from in dir/name by to; false when from is not there.
inline bool edit_file(const fs::path &dir, const std::string &name, const std::string &from, const std::string &to) {
  std::string text = vesk_test::slurp(dir / name);
  size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  std::FILE *out = std::fopen((dir / name).c_str(), "wb");
  if (!out) return false;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return true;
}

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
  std::string out;
};

// Runs body in a forked child whose working directory is cwd, with its standard streams
// captured. A body that returns ends the child with status 0.
template <class Body>
ChildResult run_child(const fs::path &cwd, Body &&body) {
  vesk_test::TempDir capture;
  const std::string err_path = (capture / "err").string(), out_path = (capture / "out").string();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (!std::freopen(err_path.c_str(), "w", stderr) || !std::freopen(out_path.c_str(), "w", stdout)) _exit(126);
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ChildResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.err = vesk_test::slurp(err_path);
  r.out = vesk_test::slurp(out_path);
  return r;
}

}  // namespace verify_test
