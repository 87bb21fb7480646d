# vesk-lint on generated rule directories (made by bench_mkbin --generate), against the floor
# of one token scan of the same rules.yaml.
vesk_add_bench(bench_lint vesk_readers PkgConfig::YAML)
target_compile_definitions(bench_lint PRIVATE VESK_LINT_PATH="$<TARGET_FILE:vesk-lint>"
  VESK_GENERATOR_PATH="$<TARGET_FILE:bench_mkbin>")
add_dependencies(bench_lint vesk-lint bench_mkbin)
