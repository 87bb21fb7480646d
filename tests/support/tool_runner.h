#pragma once
// Test support: running the built tool (or another program) in a directory, through
// $VESK_TOOL_WRAPPER when that is set.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace vesk_test {

// The words of $VESK_TOOL_WRAPPER (blank-separated, e.g. a memory checker and its options),
// through which the built tool is run when it is set; empty when it is not.
inline std::vector<std::string> tool_wrapper() {
  std::vector<std::string> words;
  const char *text = std::getenv("VESK_TOOL_WRAPPER");
  std::string word;
  for (const char *p = text ? text : "";; ++p) {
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

#ifdef VESK_TOOL_PATH
// The command that runs program with args: the wrapper's words first when program is the
// built tool and $VESK_TOOL_WRAPPER is set.
inline std::vector<std::string> tool_command(const std::string &program, const std::vector<std::string> &args) {
  std::vector<std::string> words;
  if (program == VESK_TOOL_PATH) words = tool_wrapper();
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}
#endif

// As run_program; the built tool runs through $VESK_TOOL_WRAPPER when that is set (argv[0]
// is then the tool's path).
inline RunResult run_in(const std::filesystem::path &cwd, const std::string &program,
                        const std::vector<std::string> &args, const std::string &argv0 = "") {
#ifdef VESK_TOOL_PATH
  if (std::vector<std::string> words = tool_command(program, args); words.front() != program) {
    const std::string runner = words.front();
    words.erase(words.begin());
    return run_program(cwd, runner, words);
  }
#endif
  return run_program(cwd, program, args, argv0);
}

inline RunResult run_tool(const std::filesystem::path &cwd, const std::vector<std::string> &args) {
  return run_in(cwd, VESK_TOOL_PATH, args);
}

}  // namespace vesk_test
