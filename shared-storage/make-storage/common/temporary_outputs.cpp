// The process's list of held temporary output names. A command holds a handful of names at
// a time and the list is read only on a fatal exit, so a plain vector serves; names compare
// as texts, so a name held twice is one entry and letting it go once forgets it.
#include "temporary_outputs.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string> &held() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void vesk_hold_temporary_output(const char *path) {
  auto &names = held();
  if (std::find(names.begin(), names.end(), path) == names.end()) names.emplace_back(path);
}

void vesk_release_temporary_output(const char *path) {
  auto &names = held();
  names.erase(std::remove(names.begin(), names.end(), path), names.end());
}

void vesk_remove_temporary_outputs() {
  // A name that is no file any more (never written, or a directory in its way) is no
  // concern of a failing command: unlink fails and the name is dropped all the same.
  for (const std::string &name : held()) unlink(name.c_str());
  held().clear();
}
