#pragma once
// Test support: temporary directories and running the built tool in them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vesk_test {

// A fresh directory under the system's temporary directory, removed with its content.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::filesystem::path operator/(const std::string &name) const { return path / name; }
  void write(const std::string &name, const std::string &content) const {
    std::ofstream(path / name, std::ios::binary) << content;
  }
  std::string read(const std::string &name) const {
    std::ifstream in(path / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool exists(const std::string &name) const { return std::filesystem::exists(path / name); }
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The words of $VESK_TOOL_WRAPPER (blank-separated, e.g. a memory checker and its options),
// through which the built tool is run when it is set; empty when it is not.
inline std::vector<std::string> tool_wrapper() {
  std::vector<std::string> words;
  const char *text = std::getenv("VESK_TOOL_WRAPPER");
  std::string word;
  for (const char *p = text ? text : ""; ; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return words;
}

// Runs program with args in directory cwd; argv[0] is argv0 (the program path by default).
inline RunResult run_program(const std::filesystem::path &cwd, const std::string &program,
                             const std::vector<std::string> &args, const std::string &argv0 = "") {
  TempDir capture;
  std::string out_path = (capture / "out").string(), err_path = (capture / "err").string();
  // The child's freopen would otherwise write what this process still has buffered.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) _exit(126);
    std::vector<char *> argv;
    std::string a0 = argv0.empty() ? program : argv0;
    argv.push_back(a0.data());
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

// As run_program; the built tool runs through $VESK_TOOL_WRAPPER when that is set (argv[0]
// is then the tool's path).
inline RunResult run_in(const std::filesystem::path &cwd, const std::string &program,
                        const std::vector<std::string> &args, const std::string &argv0 = "") {
#ifdef VESK_TOOL_PATH
  if (std::vector<std::string> wrapped = tool_wrapper(); !wrapped.empty() && program == VESK_TOOL_PATH) {
    const std::string runner = wrapped.front();
    wrapped.erase(wrapped.begin());
    wrapped.push_back(program);
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return run_program(cwd, runner, wrapped);
  }
#endif
  return run_program(cwd, program, args, argv0);
}

inline RunResult run_tool(const std::filesystem::path &cwd, const std::vector<std::string> &args) {
  return run_in(cwd, VESK_TOOL_PATH, args);
}

}  // namespace vesk_test
