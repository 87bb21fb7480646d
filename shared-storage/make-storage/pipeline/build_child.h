#pragma once
// The build step of mkbin and mksbins: the images are built in a forked child, so that a
// fatal exit of a reader ends the child and never leaves this process with half of a
// build; the parent goes on only when the child ended with status 0.
#include <type_traits>

// The parent's fatal messages, each on standard output (the child has written its own
// message to standard error already).
struct BuildChildMessages {
  const char *fork_failed;  // e.g. "[0148] Fork error"
  const char *exited;       // e.g. "[0157] Child exited with code", followed by the status
  const char *signalled;    // e.g. "[0158] Child terminated abnormally, signal", followed by it
};

using BuildChildFn = void (*)(void *context);

// Flushes every stream (anything still buffered would be written by both processes), forks,
// runs build in the child, which then flushes and exits with status 0, and waits for it. A
// failed fork ends this process with fork_failed (on standard error, as a failure of this
// process); a child that exits with another status, or whose status cannot be had (as 255),
// with exited; a child ended by a signal with signalled.
void vesk_build_in_child(const BuildChildMessages &messages, BuildChildFn build, void *context);

template <class F>
void vesk_build_in_child(const BuildChildMessages &messages, F &&build) {
  using Fn = std::remove_reference_t<F>;
  vesk_build_in_child(
      messages, [](void *context) { (*static_cast<Fn *>(context))(); },
      const_cast<void *>(static_cast<const void *>(&build)));
}
