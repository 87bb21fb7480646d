vesk_add_bench(bench_mkbin vesk_build vesk_verify vesk_readers vesk_dumper vesk_maps vesk_region
  vesk_build_config PkgConfig::PCRE PkgConfig::YAML)
target_compile_definitions(bench_mkbin PRIVATE VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
add_dependencies(bench_mkbin make-storage)
