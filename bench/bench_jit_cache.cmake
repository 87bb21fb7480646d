# The JIT cache of the stored patterns: per applicable rule, per call at 1,000 and 10,000
# rules, the first call, attach, and the cache's memory, with the cache on and off.
vesk_add_bench(bench_jit_cache vesk_runtime)
target_compile_definitions(bench_jit_cache PRIVATE VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
add_dependencies(bench_jit_cache make-storage)
