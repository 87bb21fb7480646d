#pragma once
// A heap text (vesk_inner_strdup, vesk_inner_strndup, vesk_my_strtrim, or any other malloc'd
// copy): released with free() on every way out of its scope.
#include <cstdlib>
#include <memory>

namespace vesk {

struct HeapFree {
  void operator()(char *text) const { std::free(text); }
};
using HeapText = std::unique_ptr<char, HeapFree>;

}  // namespace vesk
