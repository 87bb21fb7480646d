#pragma once
// Test support: running code or a program in a forked child, in a directory of its choice,
// with its standard streams captured, thrown away or left as they are, and what it ended
// with: its status, what it wrote, and its peak memory. And for the benchmarks that time a
// program's start, a spawned program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace vesk_test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peak_kib = 0;  // the child's largest resident size (and that of the children it waited for)
};

// Where the child's standard output and error go.
enum class Streams {
  capture,      // into RunResult::out and ::err
  inherit,      // where this process's go
  discard,      // both to /dev/null
  discard_out,  // standard output to /dev/null, standard error where this process's goes
};

// Runs body in a forked child whose working directory is cwd (this process's when empty).
// A body that returns ends the child with status 0; one that cannot be set up, with 126.
template <class Body>
RunResult run_child(const std::filesystem::path &cwd, Body &&body, Streams streams = Streams::capture) {
  std::optional<TempDir> capture;
  std::string out_path = "/dev/null", err_path = "/dev/null";
  if (streams == Streams::capture) {
    capture.emplace();
    out_path = capture->file("out");
    err_path = capture->file("err");
  }
  // The child's streams would otherwise write again what this process still has buffered.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (streams != Streams::inherit && !std::freopen(out_path.c_str(), "w", stdout)) _exit(126);
    if ((streams == Streams::capture || streams == Streams::discard) && !std::freopen(err_path.c_str(), "w", stderr))
      _exit(126);
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  RunResult r;
  if (pid < 0) return r;
  int st = 0;
  rusage usage{};
  if (wait4(pid, &st, 0, &usage) != pid) return r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.peak_kib = usage.ru_maxrss;
  if (capture) {
    r.out = slurp(out_path);
    r.err = slurp(err_path);
  }
  return r;
}

// Replaces the child with program and args (argv[0] is argv0, the program by default); a
// program without a slash is looked up on PATH. Status 127 when it cannot be executed.
[[noreturn]] inline void exec_program(const std::string &program, const std::vector<std::string> &args,
                                      const std::string &argv0 = "") {
  std::vector<std::string> words = {argv0.empty() ? program : argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execvp(program.c_str(), argv.data());
  _exit(127);
}

// Runs program with args in a child in directory cwd (see run_child and exec_program).
inline RunResult run_program(const std::filesystem::path &cwd, const std::string &program,
                             const std::vector<std::string> &args, const std::string &argv0 = "",
                             Streams streams = Streams::capture) {
  return run_child(
      cwd, [&] { exec_program(program, args, argv0); }, streams);
}

// Runs program with args (looked up on PATH) in directory cwd (this process's when empty),
// standard output thrown away, started as posix_spawn starts it: without a copy of this
// process, so that a benchmark that times it times the program's own start. Its status
// (128 + signal), or -1 when it could not be started.
inline int spawn_quietly(const std::filesystem::path &cwd, const std::string &program,
                         const std::vector<std::string> &args) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int st = 0;
  if (rc != 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace vesk_test
