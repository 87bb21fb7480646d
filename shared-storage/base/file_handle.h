#pragma once
// The one owner of an open stdio file, for the builder and the runtime alike: it is closed
// on every way out of the scope that opened it, a fatal exit turned into an unwind
// included. A writer that must know whether the close succeeded releases it and closes
// the file itself.
#include <cstdio>
#include <memory>

namespace vesk {

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace vesk
