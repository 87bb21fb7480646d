#pragma once
// Test support: how often a file is opened, by any process, as the kernel reports it
// (inotify). A test can so ask how often a reader read a file without timing anything.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vesk_test {

struct OpenCounter {
  int fd = -1;
  int opens = 0;

  explicit OpenCounter(const std::filesystem::path &file) {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Closes are watched too: the kernel merges an event into an equal one still unread, so
    // only alternating events count every open (each reader closes before it opens again).
    if (fd < 0 || inotify_add_watch(fd, file.c_str(), IN_OPEN | IN_CLOSE) < 0) std::abort();
  }
  ~OpenCounter() { close(fd); }
  OpenCounter(const OpenCounter &) = delete;
  OpenCounter &operator=(const OpenCounter &) = delete;

  // The opens reported since the counter was made.
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return opens;
      for (ssize_t at = 0; at < n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        if (event->mask & IN_OPEN) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
};

}  // namespace vesk_test
