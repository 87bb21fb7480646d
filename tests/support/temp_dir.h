#pragma once
// Test support: temporary directories, whole files, and a working directory for a scope.
// Shared by the tests, the benchmarks and the fuzz targets (nothing here needs a test
// framework).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace vesk_test {

// A fresh directory under the system's temporary directory, removed with its content. A
// directory that cannot be made ends the process: nothing after it could run.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::filesystem::path operator/(const std::string &name) const { return path / name; }
  std::string file(const std::string &name) const { return (path / name).string(); }
  void write(const std::string &name, const std::string &content) const {
    std::ofstream(path / name, std::ios::binary) << content;
  }
  std::string read(const std::string &name) const;
  bool exists(const std::string &name) const { return std::filesystem::exists(path / name); }
};

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string TempDir::read(const std::string &name) const { return slurp(path / name); }

// Replaces the file's content with the given bytes, with one descriptor and no stream
// buffer (the fuzz targets write every input); false when it cannot be written whole.
inline bool write_file(const std::string &path, const void *data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto *p = static_cast<const unsigned char *>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return done == size;
}

// Makes dir the working directory for the lifetime of the object (the readers and the tool
// take their list files from the current directory).
struct InDir {
  std::filesystem::path previous = std::filesystem::current_path();
  explicit InDir(const std::filesystem::path &dir) { std::filesystem::current_path(dir); }
  ~InDir() { std::filesystem::current_path(previous); }
  InDir(const InDir &) = delete;
  InDir &operator=(const InDir &) = delete;
};

}  // namespace vesk_test
