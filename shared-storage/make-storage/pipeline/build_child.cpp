// The fork and wait of the build step, shared by mkbin and mksbins. Every stream is flushed
// before the fork and again before the child exits, so no buffered output is written twice
// or lost; the parent tells the child's end apart as exited, signalled or unknown, and
// takes every end but a clean exit as the command's failure.
#include "build_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fatal.h"

void vesk_build_in_child(const BuildChildMessages &messages, BuildChildFn build, void *context) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) vesk_fatal("%s", messages.fork_failed);
  if (child == 0) {
    build(context);
    std::fflush(nullptr);
    std::exit(0);
  }
  int status = 0;
  // Without the child's status its files cannot be trusted: report it as a failed child.
  if (waitpid(child, &status, 0) < 0) vesk_fatal_stdout("%s %d", messages.exited, 255);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) vesk_fatal_stdout("%s %d", messages.exited, WEXITSTATUS(status));
  if (WIFSIGNALED(status)) vesk_fatal_stdout("%s %d", messages.signalled, WTERMSIG(status));
}
