# Memory that processes attached to one storage share (RSS, PSS, private dirty per process).
vesk_add_bench(bench_sharing vesk_runtime)
target_compile_definitions(bench_sharing PRIVATE VESK_TOOL_PATH="$<TARGET_FILE:make-storage>"
  VESK_BENCH_MKBIN_PATH="$<TARGET_FILE:bench_mkbin>")
add_dependencies(bench_sharing make-storage bench_mkbin)
