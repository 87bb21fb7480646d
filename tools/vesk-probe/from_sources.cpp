// The --from-sources build. make-storage runs as a program of its own, found beside
// vesk-probe or on PATH, in a copy of the source directory, with its output captured in a
// file (a pipe would need a reader while it runs); a failed build is reported with that
// output and its exit status. Everything lives in one temporary directory, which the
// installation removes when it goes.
#include "from_sources.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace probe {

namespace {

// The directory that the per-script rule files go to, under the installation directory.
constexpr const char *SCRIPT_RULES_DIR = "phptallow.compiled.rules";

struct Run {
  int status = -1;     // exit status, 128 + signal, or -1 when the program could not start
  std::string output;  // standard output and standard error together
};

// Runs program with args in cwd, capturing its output in a file of the temporary
// directory (a build's output is short; a pipe would need a reader while it runs).
Run run(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd,
        const fs::path &capture) {
  Run r;
  const pid_t pid = fork();
  if (pid < 0) {
    r.output = std::string("fork: ") + std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || chdir(cwd.c_str()) != 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    std::vector<char *> argv;
    std::string a0 = program;
    argv.push_back(a0.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(capture, std::ios::binary);
  r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

std::string describe_failure(const std::string &what, const Run &r) {
  std::string text = r.output;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  if (r.status == 127) return text + what + ": make-storage was not found beside vesk-probe nor on PATH";
  return text + what + " failed (exit status " + std::to_string(r.status) + ")";
}

// The sources hold rules.yaml, and the per-script rules file (when given) is there; its
// absolute name for mksbins, which runs in the copy.
bool check_sources(const fs::path &sources, const std::optional<fs::path> &script_rules, fs::path &rules_for_mksbins,
                   std::string &error) {
  std::error_code ec;
  if (!fs::is_directory(sources, ec)) {
    error = sources.string() + ": not a directory";
    return false;
  }
  if (!fs::is_regular_file(sources / "rules.yaml", ec)) {
    error = sources.string() + ": no rules.yaml in it";
    return false;
  }
  if (script_rules) {
    rules_for_mksbins = fs::absolute(*script_rules, ec);
    if (!fs::is_regular_file(rules_for_mksbins, ec)) {
      error = script_rules->string() + ": no such file";
      return false;
    }
  }
  return true;
}

bool make_temporary_directory(fs::path &root, std::string &error) {
  std::error_code ec;
  std::string templ = (fs::temp_directory_path(ec) / "vesk-probe-XXXXXX").string();
  if (ec || mkdtemp(templ.data()) == nullptr) {
    error = std::string("cannot make a temporary directory: ") + std::strerror(errno);
    return false;
  }
  root = templ;
  return true;
}

// Where a build runs and what it runs: the make-storage program, the copy of the sources it
// runs in, the file its output is captured in, the installation directory it fills.
struct Places {
  std::string program;
  fs::path work;
  fs::path capture;
  fs::path install;
};

// The copy's directory and the installation directory with its per-script rules directory.
bool lay_out(const Places &at, std::string &error) {
  std::error_code ec;
  fs::create_directories(at.work, ec);
  if (!ec) fs::create_directories(at.install / SCRIPT_RULES_DIR, ec);
  if (ec) {
    error = "cannot lay out the temporary installation: " + ec.message();
    return false;
  }
  return true;
}

// The build runs in a copy, so that the sources stay as they are (no .rules left behind)
// and a build of the same directory can run beside this one.
bool copy_sources(const fs::path &sources, const fs::path &work, std::string &error) {
  std::error_code ec;
  for (const fs::directory_entry &entry : fs::directory_iterator(sources, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || !entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), work / name, ec);
    if (ec) {
      error = "cannot copy " + entry.path().string() + ": " + ec.message();
      return false;
    }
  }
  if (ec) {
    error = "cannot read " + sources.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// mkbin in the copy; its storage and the lock file in the installation directory.
bool install_storage(const Places &at, const fs::path &sources, std::string &error) {
  const Run mkbin = run(at.program, {"mkbin"}, at.work, at.capture);
  if (mkbin.status != 0) {
    error = describe_failure("make-storage mkbin in " + sources.string(), mkbin);
    return false;
  }
  std::error_code ec;
  fs::rename(at.work / ".rules", at.install / ".rules", ec);
  if (!ec) std::ofstream(at.install / ".vesk-lock").flush();
  if (ec) {
    error = "cannot install the built storage: " + ec.message();
    return false;
  }
  return true;
}

// mksbins in the copy; the script list and the per-script rule files (counted in files) in
// the per-script rules directory.
bool install_script_rules(const Places &at, const fs::path &rules_for_mksbins, const fs::path &script_rules, int &files,
                          std::string &error) {
  const Run mksbins = run(at.program, {"mksbins", rules_for_mksbins.string()}, at.work, at.capture);
  if (mksbins.status != 0) {
    error = describe_failure("make-storage mksbins " + script_rules.string(), mksbins);
    return false;
  }
  std::error_code ec;
  std::vector<std::string> outputs;
  for (const fs::directory_entry &entry : fs::directory_iterator(at.work, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "autorules.slist" || (name.starts_with("autorules.") && name.ends_with(".srule")))
      outputs.push_back(name);
  }
  for (const std::string &name : outputs) {
    const bool srule = name != "autorules.slist";
    fs::rename(at.work / name, at.install / SCRIPT_RULES_DIR / name, ec);
    if (ec) {
      error = "cannot install " + name + ": " + ec.message();
      return false;
    }
    files += srule;
  }
  return true;
}

}  // namespace

std::string make_storage_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "make-storage";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "make-storage";
}

BuiltInstallation::BuiltInstallation(BuiltInstallation &&other) noexcept
    : root_(std::move(other.root_)), install_(std::move(other.install_)), per_script_files_(other.per_script_files_) {
  other.root_.clear();
}

BuiltInstallation &BuiltInstallation::operator=(BuiltInstallation &&other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    root_ = std::move(other.root_);
    install_ = std::move(other.install_);
    per_script_files_ = other.per_script_files_;
    other.root_.clear();
  }
  return *this;
}

BuiltInstallation::~BuiltInstallation() {
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::optional<BuiltInstallation> BuiltInstallation::build(const fs::path &sources,
                                                          const std::optional<fs::path> &script_rules,
                                                          std::string &error) {
  fs::path rules_for_mksbins;
  if (!check_sources(sources, script_rules, rules_for_mksbins, error)) return std::nullopt;
  BuiltInstallation built;
  if (!make_temporary_directory(built.root_, error)) return std::nullopt;
  built.install_ = built.root_ / "install";
  const Places at{make_storage_program(), built.root_ / "sources", built.root_ / "make-storage.out", built.install_};
  if (!lay_out(at, error) || !copy_sources(sources, at.work, error)) return std::nullopt;
  if (!install_storage(at, sources, error)) return std::nullopt;
  if (script_rules && !install_script_rules(at, rules_for_mksbins, *script_rules, built.per_script_files_, error))
    return std::nullopt;
  return built;
}

}  // namespace probe
