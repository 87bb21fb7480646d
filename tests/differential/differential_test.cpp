// The tool gives the reference's outcome on every input of differential_inputs.h: the same
// exit status, standard output and standard error, and the same files, images compared in
// their offset form. The reference outcomes are committed digests (reference_digests.txt),
// recorded once with the tool as it stood before the build was made faster.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "differential_inputs.h"
#include "outcome.h"

namespace {

using namespace vesk_differential;

const std::string HERE = std::string(VESK_SOURCE_DIR) + "/tests/differential/";

const std::vector<SourceDir> &seeds() {
  static const std::vector<SourceDir> inputs = read_bundle(HERE + "inputs.bundle");
  return inputs;
}

const std::map<std::string, std::string> &reference() {
  static const std::map<std::string, std::string> lines = read_digests(HERE + "reference_digests.txt");
  return lines;
}

void expect_reference_outcome(const SourceDir &input) {
  const auto found = reference().find(input.name);
  ASSERT_NE(found, reference().end()) << input.name << " has no reference outcome";
  const Outcome o = run_input(input, VESK_TOOL_PATH);
  const std::string sources = "sources=" + o.sources + " ";
  ASSERT_NE(found->second.find(sources), std::string::npos)
      << input.name << ": the input is not the one the reference ran (its inputs must not change)";
  EXPECT_EQ(o.line(input.name), found->second) << "status " << o.status << "\nstdout:\n"
                                               << o.out_text << "stderr:\n"
                                               << o.err_text << "files:\n"
                                               << o.listing;
}

// The bundle's inputs and the mutants, each spread over a few test cases that run in
// parallel. The mutants are many tool runs of the same few kinds: the suite's pass under a
// memory checker leaves them out.
constexpr int SHARDS = 8;

class DifferentialSources : public testing::TestWithParam<int> {};

TEST_P(DifferentialSources, SameOutcomeAsTheReference) {
  const std::vector<SourceDir> &bundle = seeds();
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < bundle.size(); i += SHARDS)
    expect_reference_outcome(bundle[i]);
}

INSTANTIATE_TEST_SUITE_P(Shards, DifferentialSources, testing::Range(0, SHARDS));

class DifferentialMutants : public testing::TestWithParam<int> {};

TEST_P(DifferentialMutants, SameOutcomeAsTheReference) {
  for (int i = GetParam(); i < MUTANTS; i += SHARDS) expect_reference_outcome(mutant_input(seeds(), i));
}

INSTANTIATE_TEST_SUITE_P(Shards, DifferentialMutants, testing::Range(0, SHARDS));

class DifferentialGenerated : public testing::TestWithParam<int> {};

TEST_P(DifferentialGenerated, SameOutcomeAsTheReference) { expect_reference_outcome(generated_input(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Rules, DifferentialGenerated, testing::ValuesIn(GENERATED_SIZES));

}  // namespace
