# vesk-inspect on storages built from generated rule directories (tests/support's generator,
# make-storage mkbin), against the floor of one restore of the same image.
vesk_add_bench(bench_inspect vesk_dumper vesk_region vesk_build_config)
vesk_bench_uses_generator(bench_inspect)
target_compile_definitions(bench_inspect PRIVATE VESK_INSPECT_PATH="$<TARGET_FILE:vesk-inspect>"
  VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
add_dependencies(bench_inspect vesk-inspect make-storage)
