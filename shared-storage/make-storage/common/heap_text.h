#pragma once
// A heap text of the builder (vesk_inner_strdup, vesk_inner_strndup, vesk_my_strtrim):
// released with free() on every way out of its scope.
#include <cstdlib>
#include <memory>

namespace vesk {

struct HeapFree {
  void operator()(char *text) const { std::free(text); }
};
using HeapText = std::unique_ptr<char, HeapFree>;

}  // namespace vesk
