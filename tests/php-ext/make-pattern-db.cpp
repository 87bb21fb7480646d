// Writes the version-2 pattern database of the module tests, with the test-side producer
// of tests/pattern-db (the real producer lives outside this project).
// usage: make-pattern-db OUTPUT
#include "fixture_writer.h"

#include <cstdio>

namespace {
constexpr uint64_t bit(unsigned b) { return uint64_t{1} << b; }
// Bits 5 and up come from pattern matches; the low ones are conditions of the runtime.
constexpr unsigned FORBIDDEN_PARAMETER = 5;
constexpr unsigned DECODE_THEN_COMMAND = 6;

// A blocking rule of the default group that needs one match bit.
pdfix::Rule rule(uint32_t id, const char *description, unsigned needed) {
  pdfix::Rule r;
  r.id = id;
  r.action = 1;
  r.description = description;
  r.required = {bit(needed)};
  return r;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-pattern-db OUTPUT\n");
    return 2;
  }
  pdfix::FileLayout layout;
  layout.initial = {0};  // condition bit 1 clear: no per-script fallback

  // system(): scan the call history (0x4) and every parameter (0x8).
  pdfix::Entry system;
  system.name = "system";
  system.category = 'e';
  system.flags = 0x4 | 0x8;
  system.text = {{DECODE_THEN_COMMAND, "^e\\|d\\|"}};
  system.params = {{FORBIDDEN_PARAMETER, "vesk-v2-forbidden"}};
  system.rules = {rule(2001, "Forbidden command (pattern database)", FORBIDDEN_PARAMETER),
                  rule(2002, "Decoded text run as a command (pattern database)", DECODE_THEN_COMMAND)};
  // base64_decode(): only its place in the call history matters.
  pdfix::Entry decode;
  decode.name = "base64_decode";
  decode.category = 'd';
  layout.entries = {system, decode};

  pdfix::write_file(argv[1], pdfix::build(layout));
  return 0;
}
