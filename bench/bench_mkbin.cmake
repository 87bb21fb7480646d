vesk_add_bench(bench_mkbin vesk_pipeline vesk_verify vesk_readers vesk_dumper vesk_maps vesk_region
  vesk_build_config PkgConfig::PCRE PkgConfig::YAML)
vesk_bench_uses_generator(bench_mkbin)
target_compile_definitions(bench_mkbin PRIVATE VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
add_dependencies(bench_mkbin make-storage)
