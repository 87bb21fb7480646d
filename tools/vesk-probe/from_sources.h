#pragma once
// --from-sources: a rule-source directory built into a temporary installation directory, so
// that one command tests rule sources. The storage is built as an operator builds it, with
// make-storage (mkbin, and mksbins for the per-script rules), in a copy of the directory,
// and laid out as on a host: ".rules", the lock file and "phptallow.compiled.rules/".
#include <filesystem>
#include <optional>
#include <string>

namespace probe {

// The temporary installation directory; removed with everything in it when destroyed.
class BuiltInstallation {
 public:
  BuiltInstallation() = default;
  BuiltInstallation(BuiltInstallation &&other) noexcept;
  BuiltInstallation &operator=(BuiltInstallation &&other) noexcept;
  BuiltInstallation(const BuiltInstallation &) = delete;
  BuiltInstallation &operator=(const BuiltInstallation &) = delete;
  ~BuiltInstallation();

  const std::filesystem::path &install_dir() const { return install_; }
  int per_script_files() const { return per_script_files_; }

  // Builds sources (a directory holding rules.yaml and its list files) and, when
  // script_rules is given, the per-script rule files from it. The make-storage beside
  // self_path is run, else the one on PATH. On failure returns nothing and sets error
  // (make-storage's own output included).
  static std::optional<BuiltInstallation> build(const std::filesystem::path &sources,
                                                const std::optional<std::filesystem::path> &script_rules,
                                                std::string &error);

 private:
  std::filesystem::path root_;  // the temporary directory
  std::filesystem::path install_;
  int per_script_files_ = 0;
};

// The make-storage program to run: the one in the directory of this program when it exists
// there, else the bare name (looked up on PATH).
std::string make_storage_program();

}  // namespace probe
