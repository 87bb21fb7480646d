#pragma once
// Support of the install-fault harnesses (kills at every rename of mksbins, a full disk under
// every command): the run's options, what a directory of outputs holds, and the checks that
// every file under a final name is whole.
//
// The harness binary takes, besides the usual test options:
//   --scripts=N   scripts of the mksbins cases (default 6; a few hundred for a longer run)
//   --levels=N    free-space levels tried per command on the full disk (default 8)
//   --tool=PATH   the make-storage to drive (default: the one built with the suite), so that
//                 the same harness gives the figures of another build for comparison
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace install_faults {

namespace fs = std::filesystem;

struct Options {
  std::string tool;
  int scripts = 6;
  int levels = 8;
};
Options &options();

// A danger-file list for the sources of vesk_test::DANGER_LIST_RULES.
extern const char *const DANGER_LIST;

// A rules file for mksbins: one rule for each of the scripts first .. first + count - 1,
// with id base + script number.
std::string script_rules(int first, int count, int base);
std::string script_name(int number);

// Every regular file of dir: name -> content.
std::map<std::string, std::string> files_of(const fs::path &dir);

// Whether the file restores as an image (its CRC holds, its records apply).
bool restores(const fs::path &file);

// The script list image at path: script -> base name; empty when it does not restore.
std::map<std::string, std::string> read_script_list(const fs::path &path);

// Id of the first rule of a script rule file, or 0 when it does not restore.
uint64_t first_rule_id(const fs::path &file);

// What must hold of a per-script directory at every moment: the live list is whole, every
// file under a final name is whole, and every rule file the live list names exists. When
// `new_scripts` is the live list's key set, every rule file it names holds the new rule
// (id new_base + script number). Each breach is one line of the result.
std::vector<std::string> per_script_breaches(const fs::path &dir, const std::set<std::string> &old_scripts,
                                             const std::set<std::string> &new_scripts, int new_base);

std::set<std::string> script_set(int first, int count);

}  // namespace install_faults
