# Per-call cost of the check chain on generated storages of 1,000 and 10,000 rules.
vesk_add_bench(bench_check_chain vesk_runtime)
target_compile_definitions(bench_check_chain PRIVATE VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
add_dependencies(bench_check_chain make-storage)
