// Writes the exclude pattern fuzzer's seeds: nothing cut, then an expression.
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus_dir\n", argv[0]);
    return 2;
  }
  const char *expressions[] = {"^/etc/", "\\.php$", "(?P<dir>/var/www)/(?P<site>[^/]+)/uploads/", "a|b|(c)\\1",
                               "^(?:/tmp|/dev/shm)/.*\\.(?:sh|pl|py)$"};
  int n = 0;
  // The prefix is built by count because a "\0\0" literal streamed as a C string would end at its
  // first zero byte and put nothing before the expression.
  for (const char *expression : expressions)
    std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary)
        << std::string(2, '\0') << expression;
  return 0;
}
