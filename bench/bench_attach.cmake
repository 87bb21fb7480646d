# Attach time from a dump and from an image of the same storage, built by the tool.
vesk_add_bench(bench_attach vesk_runtime)
target_compile_definitions(bench_attach PRIVATE VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
add_dependencies(bench_attach make-storage)
