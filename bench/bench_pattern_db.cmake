# Per-call cost of the version-2 pattern database check on a generated file of 1,000 rules
# over 100 functions, beside the check chain on a storage of the same size. The file is laid
# out by the test-side fixture writer, which needs the Hyperscan compiler.
vesk_add_bench(bench_pattern_db vesk_runtime PkgConfig::HS PkgConfig::PCRE)
target_sources(bench_pattern_db PRIVATE ${PROJECT_SOURCE_DIR}/tests/pattern-db/fixture_writer.cpp)
target_include_directories(bench_pattern_db PRIVATE ${PROJECT_SOURCE_DIR}/tests/pattern-db)
target_compile_definitions(bench_pattern_db PRIVATE VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
add_dependencies(bench_pattern_db make-storage)
