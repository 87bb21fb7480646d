#pragma once
// The builder's one owner of an open stdio file: it is closed on every way out of the
// scope that opened it, a fatal exit turned into an unwind included.
#include <cstdio>
#include <memory>

namespace vesk {

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace vesk
