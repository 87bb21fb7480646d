#pragma once
// Test support: the small rule sources that tests and benchmarks build with the tool, each
// written once here (the large and realistic ones come from rules_generator.h).
#include <string>

#include "temp_dir.h"

namespace vesk_test {

// The smallest sources whose image passes the restore self-test: the three sentinel
// functions it calls, nothing else.
inline constexpr const char *MINIMAL_RULES = "preffix:\n  - E: [system]\n  - I: [include]\n  - F: [fopen]\n";

// The minimal sources with one enabled group and one rule (7, on system) that reads the
// danger-file list "uploads", so that every list file of a build has somewhere to go.
inline const std::string DANGER_LIST_RULES =
    std::string(MINIMAL_RULES) +
    "rules_group:\n  - group:\n      group_id: 1\n      group_name: \"g\"\n      app_name_id: 0\n"
    "      enabled: \"yes\"\n"
    "rules:\n  - rule:\n      id: 7\n      description: \"upload\"\n      detection: \"r:abc\"\n"
    "      funcname: \"system\"\n      action: \"BLOCK\"\n      group_id: 1\n      danger_files: uploads\n";

// One rule of a per-script rules file (an item of its "rules:" list): system() calls of
// script, blocked when they match detection.
inline std::string script_rule(int id, const std::string &script, const std::string &description = "r",
                               const std::string &detection = "r:abc") {
  return "  - rule:\n      id: " + std::to_string(id) + "\n      description: \"" + description +
         "\"\n      detection: \"" + detection + "\"\n      funcname: \"system\"\n      action: \"BLOCK\"\n" +
         "      group_id: 1\n      script: \"" + script + "\"\n";
}

// A small storage with a record of each kind that the attach retargets: two RCE patterns; a
// detector with a regular expression and a private false-positive rule; a detector with a
// literal detection and two regular-expression matchers (the third one is literal); one
// global false-positive rule. `signs` is the storage's signature version.
inline constexpr int SMALL_STORAGE_PATTERNS = 7;
inline constexpr const char *SMALL_STORAGE_RCE_PATTERNS = "netcat|block|.*\\bnc\\b\nperl|log|.*\\bperl\\s+-e\n";

inline std::string small_storage_yaml(long signs) {
  return "preffix:\n"
         "  - E: [system, exec]\n"
         "  - U: [include]\n"
         "  - F: [fopen]\n"
         "signs: " +
         std::to_string(signs) +
         "\n"
         "fp_rules:\n"
         "  - fp_rule:\n"
         "      fp_id: 1\n"
         "      filename: vendor/x.php\n"
         "      detection: 'curl .*'\n"
         "      check_right: 'curl -x'\n"
         "      check_wrong: 'wget'\n"
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 1\n"
         "      group_name: g\n"
         "      app_name_id: 0x01\n"
         "      enabled: yes\n"
         "rules:\n"
         "  - rule:\n"
         "      id: 1001\n"
         "      description: d1\n"
         "      group_id: 1\n"
         "      level: 1\n"
         "      action: BLOCK\n"
         "      funcname: \"system, exec\"\n"
         "      detection: 'r:ls'\n"
         "      check_right: 'ls -la'\n"
         "      check_wrong: 'cat'\n"
         "      check_fp_list: \"1\"\n"
         "  - rule:\n"
         "      id: 1002\n"
         "      description: d2\n"
         "      group_id: 1\n"
         "      level: 1\n"
         "      action: LOG\n"
         "      funcname: \"fopen\"\n"
         "      detection: 's:abc'\n"
         "      check_buf: 'r:[0-9]{3}'\n"
         "      file_op_name: 'r:\\.php$'\n"
         "      file_op_content: 's:<?php'\n";
}

// Writes the small storage's sources (rules.yaml, rce_patterns_list) into dir.
inline void write_small_storage(const TempDir &dir, long signs) {
  dir.write("rules.yaml", small_storage_yaml(signs));
  dir.write("rce_patterns_list", SMALL_STORAGE_RCE_PATTERNS);
}

}  // namespace vesk_test
