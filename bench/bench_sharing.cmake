# Memory that processes attached to one storage share (RSS, PSS, private dirty per process).
vesk_add_bench(bench_sharing vesk_runtime)
vesk_bench_uses_generator(bench_sharing)
target_compile_definitions(bench_sharing PRIVATE VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
add_dependencies(bench_sharing make-storage)
