# Compiler settings shared by every target of the project.
add_compile_options(-Wall -Wextra -Werror=address-of-packed-member -Werror=return-type)
if(VESK_WERROR)
  add_compile_options(-Werror)
endif()
if(VESK_SANITIZE)
  set(_vesk_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_vesk_san})
  add_link_options(${_vesk_san})
  add_compile_definitions(VESK_SANITIZED=1)
endif()
# Fuzz builds: every library gets libFuzzer's coverage instrumentation and the two
# sanitizers, and builder fatal exits become catchable (VESK_FUZZING, common/fatal.h).
set(VESK_FUZZ_ENABLED OFF)
if(VESK_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(VESK_FUZZ_ENABLED ON)
    set(_vesk_fuzz_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(-fsanitize=fuzzer-no-link ${_vesk_fuzz_san})
    add_link_options(${_vesk_fuzz_san})
    add_compile_definitions(VESK_FUZZING=1 VESK_SANITIZED=1)
  else()
    message(WARNING "VESK_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++); the fuzz targets are left out")
  endif()
endif()

# vesk_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2)
function(vesk_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VESK_TOOL_PATH="$<TARGET_FILE:make-storage>")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# vesk_library(NAME DIR dir... [DEPS ...] [INCLUDES ...]): a static library of every .cpp in
# the folders named by DIR (one folder, or the subsystem folders of one library), with each
# of them on its include path for its users. Folders with no source give an interface
# library, so the tree configures while a subsystem is still being written.
function(vesk_library name)
  cmake_parse_arguments(L "" "" "DIR;DEPS;INCLUDES" ${ARGN})
  set(_srcs)
  foreach(_dir IN LISTS L_DIR)
    file(GLOB _dir_srcs CONFIGURE_DEPENDS ${_dir}/*.cpp ${_dir}/*.c)
    list(APPEND _srcs ${_dir_srcs})
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${L_DIR} ${L_INCLUDES})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${L_DIR} ${L_INCLUDES})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()
