// A storage of 100,000 generated rules builds (the sizing region grows with it) and passes
// the tool's own restore self-test. Labelled "large": the suite's sanitizer and
// memory-checker passes leave it out; bench_mkbin measures the same build.
#include <gtest/gtest.h>

#include <filesystem>

#include "rules_generator.h"
#include "tool_runner.h"

namespace {

TEST(LargeBuild, HundredThousandGeneratedRules) {
  constexpr int RULES = 100000;
  vesk_test::TempDir dir;
  vesk_rules_gen::generate(dir.path, RULES, vesk_rules_gen::default_lines(RULES));
  const vesk_test::RunResult r = vesk_test::run_tool(dir.path, {"mkbin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // More than a sizing region of 20 MiB could ever have measured.
  EXPECT_GT(std::filesystem::file_size(dir / ".rules"), uintmax_t{100} << 20);
  EXPECT_FALSE(dir.exists(".rules.raw"));
}

}  // namespace
