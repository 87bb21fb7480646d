// The install-fault harnesses' shared checks, and their main. Every output under a final
// name must restore; the live script list must be the old or the new one as a whole and
// name only files that exist, and when it is the new one it must name the new rule files
// (told apart by the first rule id each holds). The harness options are taken from the
// command line before the tests run.
#include "install_faults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "brp_alloc.h"
#include "image.h"
#include "rule_records.h"
#include "rules_sources.h"
#include "str_map.h"
#include "tool_runner.h"
#include "unaligned.h"
#include "vesk_build_config.h"

namespace install_faults {

// The static is built on the first call, which main makes after gtest has read its own flags. The
// reference is mutable: main stores the command-line values through it, and test bodies read them
// once RUN_ALL_TESTS starts. Only the tool is set here, so the counts keep the defaults of the
// struct.
Options &options() {
  static Options o{VESK_TOOL_PATH};
  return o;
}

const char *const DANGER_LIST = ".php\n.phtml\n";

std::string script_name(int number) { return "/srv/s" + std::to_string(number) + ".php"; }

std::string script_rules(int first, int count, int base) {
  std::string text = "rules:\n";
  // With first 1, count 2 and base 2000 this gives id 2001 to /srv/s1.php and 2002 to /srv/s2.php.
  // per_script_breaches works the same sum backwards, so both must change together.
  for (int n = first; n < first + count; ++n)
    text += vesk_test::script_rule(base + n, script_name(n), "rule " + std::to_string(base + n),
                                   "r:abc" + std::to_string(n));
  return text;
}

std::set<std::string> script_set(int first, int count) {
  std::set<std::string> names;
  for (int n = first; n < first + count; ++n) names.insert(script_name(n));
  return names;
}

std::map<std::string, std::string> files_of(const fs::path &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = vesk_test::slurp(entry.path());
  return files;
}

namespace {

// Owns one restored block. Copying is deleted because two owners would free it twice; after a
// failed restore data is null, which free accepts.
struct Restored {
  void *data;
  explicit Restored(const fs::path &file) : data(brp_restore_dump(file.c_str(), VESK_SCRAMBLE_KEY)) {}
  ~Restored() { std::free(data); }
  Restored(const Restored &) = delete;
  Restored &operator=(const Restored &) = delete;
  void *root() const { return data ? brp_get_pointer_with_number(data, 0) : nullptr; }
};

}  // namespace

bool restores(const fs::path &file) { return Restored(file).data != nullptr; }

std::map<std::string, std::string> read_script_list(const fs::path &path) {
  Restored image(path);
  std::map<std::string, std::string> entries;
  const auto *list = static_cast<const BrpMap *>(image.root());
  if (!list) return entries;
  MapIter iter = map_iter_();
  // Keys and values point into the image, which is freed on return, so the map takes std::string
  // copies of both.
  for (const char *key; (key = map_next_(list, &iter));)
    entries[key] = vesk::load_ptr<const char>(map_value_(&iter), 0);
  return entries;
}

uint64_t first_rule_id(const fs::path &file) {
  Restored image(file);
  const auto *rule = static_cast<const Rule *>(image.root());
  return rule ? rule->id : 0;
}

std::vector<std::string> per_script_breaches(const fs::path &dir, const std::set<std::string> &old_scripts,
                                             const std::set<std::string> &new_scripts, int new_base) {
  std::vector<std::string> breaches;
  for (const auto &entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // A leftover temporary such as x.srule.raw has the extension .raw and is not judged: a killed
    // run may leave it half written.
    const bool final_name = name == "autorules.slist" || entry.path().extension() == ".srule";
    if (final_name && !restores(entry.path())) breaches.push_back(name + " is not whole");
  }
  const auto list = read_script_list(dir / "autorules.slist");
  // A missing list, a refused one and one without entries all end here, as there are no names left
  // to follow.
  if (list.empty()) {
    breaches.push_back("no usable autorules.slist: every per-script rule is off");
    return breaches;
  }
  std::set<std::string> keys;
  for (const auto &[script, base] : list) keys.insert(script);
  // The sets are compared whole: with old scripts 0 to 5 and new ones 1 to 6, a list of 0 to 6 is
  // a mixture and a breach.
  if (keys != old_scripts && keys != new_scripts) breaches.push_back("the live list is neither the old nor the new");
  for (const auto &[script, base] : list) {
    const fs::path file = dir / (base + ".srule");
    if (!fs::exists(file)) {
      breaches.push_back("the live list names a missing file for " + script);
      continue;
    }
    // While the old list is live its files may still hold old rules, so ids are checked only under
    // the new key set.
    if (keys != new_scripts) continue;
    // For /srv/s12.php atoi starts at "12.php" and stops at the dot; with new_base 2000 the file's
    // first rule must have id 2012.
    const int number = std::atoi(script.c_str() + std::strlen("/srv/s"));
    if (first_rule_id(file) != static_cast<uint64_t>(new_base + number))
      breaches.push_back("the new list names an old rule file for " + script);
  }
  return breaches;
}

}  // namespace install_faults

int main(int argc, char **argv) {
  // This removes the flags gtest knows from argv, so it must run before the loop, which refuses
  // every argument it does not recognise.
  testing::InitGoogleTest(&argc, argv);
  auto &o = install_faults::options();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Returns the text after the key, inside argv[i] and so null-terminated for atoi, or null when
    // the key does not match.
    auto value = [&](std::string_view key) -> const char * {
      return arg.starts_with(key) ? argv[i] + key.size() : nullptr;
    };
    if (const char *v = value("--scripts=")) {
      o.scripts = std::atoi(v);
    } else if (const char *v = value("--levels=")) {
      o.levels = std::atoi(v);
    } else if (const char *v = value("--tool=")) {
      o.tool = v;
    } else {
      std::cerr << "unknown argument " << arg << " (--scripts=N, --levels=N, --tool=PATH)\n";
      return 2;
    }
  }
  // atoi gives 0 for text that is no number, so "--scripts=x" and an empty value are refused here
  // too.
  if (o.scripts < 2 || o.levels < 2) {
    std::cerr << "--scripts and --levels need at least 2\n";
    return 2;
  }
  return RUN_ALL_TESTS();
}
