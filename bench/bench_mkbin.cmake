vesk_add_bench(bench_mkbin vesk_pipeline vesk_verify vesk_readers vesk_dumper vesk_maps vesk_region
  vesk_build_config PkgConfig::PCRE PkgConfig::YAML)
# The generator of rule sources is shared with the tests.
target_sources(bench_mkbin PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/rules_generator.cpp)
target_include_directories(bench_mkbin PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(bench_mkbin PRIVATE VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
add_dependencies(bench_mkbin make-storage)
