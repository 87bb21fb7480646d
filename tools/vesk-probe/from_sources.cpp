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
constexpr const char *kScriptRulesDir = "phptallow.compiled.rules";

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
  std::error_code ec;
  if (!fs::is_directory(sources, ec)) {
    error = sources.string() + ": not a directory";
    return std::nullopt;
  }
  if (!fs::is_regular_file(sources / "rules.yaml", ec)) {
    error = sources.string() + ": no rules.yaml in it";
    return std::nullopt;
  }
  fs::path rules_for_mksbins;
  if (script_rules) {
    rules_for_mksbins = fs::absolute(*script_rules, ec);
    if (!fs::is_regular_file(rules_for_mksbins, ec)) {
      error = script_rules->string() + ": no such file";
      return std::nullopt;
    }
  }

  BuiltInstallation built;
  std::string templ = (fs::temp_directory_path(ec) / "vesk-probe-XXXXXX").string();
  if (ec || mkdtemp(templ.data()) == nullptr) {
    error = std::string("cannot make a temporary directory: ") + std::strerror(errno);
    return std::nullopt;
  }
  built.root_ = templ;
  const fs::path work = built.root_ / "sources";
  built.install_ = built.root_ / "install";
  fs::create_directories(work, ec);
  if (!ec) fs::create_directories(built.install_ / kScriptRulesDir, ec);
  if (ec) {
    error = "cannot lay out the temporary installation: " + ec.message();
    return std::nullopt;
  }
  // The build runs in a copy, so that the sources stay as they are (no .rules left behind)
  // and a build of the same directory can run beside this one.
  for (const fs::directory_entry &entry : fs::directory_iterator(sources, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || !entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), work / name, ec);
    if (ec) {
      error = "cannot copy " + entry.path().string() + ": " + ec.message();
      return std::nullopt;
    }
  }
  if (ec) {
    error = "cannot read " + sources.string() + ": " + ec.message();
    return std::nullopt;
  }

  const std::string program = make_storage_program();
  const fs::path capture = built.root_ / "make-storage.out";
  const Run mkbin = run(program, {"mkbin"}, work, capture);
  if (mkbin.status != 0) {
    error = describe_failure("make-storage mkbin in " + sources.string(), mkbin);
    return std::nullopt;
  }
  fs::rename(work / ".rules", built.install_ / ".rules", ec);
  if (!ec) std::ofstream(built.install_ / ".vesk-lock").flush();
  if (ec) {
    error = "cannot install the built storage: " + ec.message();
    return std::nullopt;
  }

  if (script_rules) {
    const Run mksbins = run(program, {"mksbins", rules_for_mksbins.string()}, work, capture);
    if (mksbins.status != 0) {
      error = describe_failure("make-storage mksbins " + script_rules->string(), mksbins);
      return std::nullopt;
    }
    std::vector<std::string> outputs;
    for (const fs::directory_entry &entry : fs::directory_iterator(work, ec)) {
      const std::string name = entry.path().filename().string();
      if (name == "autorules.slist" || (name.starts_with("autorules.") && name.ends_with(".srule")))
        outputs.push_back(name);
    }
    for (const std::string &name : outputs) {
      const bool srule = name != "autorules.slist";
      fs::rename(work / name, built.install_ / kScriptRulesDir / name, ec);
      if (ec) {
        error = "cannot install " + name + ": " + ec.message();
        return std::nullopt;
      }
      built.per_script_files_ += srule;
    }
  }
  return built;
}

}  // namespace probe
