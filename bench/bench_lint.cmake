# vesk-lint on generated rule directories (tests/support's generator), against the floor of
# one token scan of the same rules.yaml.
vesk_add_bench(bench_lint vesk_readers PkgConfig::YAML)
vesk_bench_uses_generator(bench_lint)
target_compile_definitions(bench_lint PRIVATE VESK_LINT_PATH="$<TARGET_FILE:vesk-lint>")
add_dependencies(bench_lint vesk-lint)
