# One static library per source folder. Heavy headers come precompiled from one
# shared PCH so each translation unit does not parse nlohmann, fmt and spdlog again.
add_library(quorvel_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
target_link_libraries(quorvel_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog tl::expected Threads::Threads)
# RE2's flags bring -pthread (and so _REENTRANT) into most targets; the header must be
# built the same way or GCC ignores it and clang refuses it.
target_compile_options(quorvel_pch PUBLIC -Winvalid-pch -pthread)
target_link_options(quorvel_pch PUBLIC -pthread)
# Private: targets opt in with REUSE_FROM instead of each compiling a copy of their own.
target_precompile_headers(quorvel_pch PRIVATE
  <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>
  <string> <string_view> <vector> <optional> <memory> <map> <functional> <mutex>)
target_compile_definitions(quorvel_pch PUBLIC SPDLOG_FMT_EXTERNAL)

# quorvel_library(NAME SOURCES ... DEPS ...)
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM quorvel_pch)
  target_link_libraries(${name} PUBLIC quorvel_pch)
  # Most of a unit's time goes to the JSON and format templates every file instantiates again:
  # eight files to a unit instantiate them an eighth as often. File-local names must therefore be
  # unique within a library.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# quorvel_test(NAME SOURCES ... DEPS ... [TIMEOUT seconds])
function(quorvel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main quorvel_pch)
  target_precompile_headers(${name} REUSE_FROM quorvel_pch)
  # Test files share most of their headers (the test framework's above all): compiled eight to a
  # unit they are parsed an eighth as often. Their file-local helpers need names of their own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-*Heavy.*"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # A suite named *Heavy measures time or memory, or loads the machine (huge inputs, many
  # processes): such tests take one lock, so they never run beside each other and what they
  # measure is theirs, while the light tests go on around them.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "*Heavy.*"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK quorvel_heavy
    ENVIRONMENT "QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# quorvel_fuzz(NAME SOURCE file DEPS ...): a libFuzzer target, run briefly by scripts/test.
function(quorvel_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCE})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QUORVEL_FUZZ_TARGETS ${name})
endfunction()

# quorvel_layer(NAME DEPS ...): the library of one source folder, from every .cpp in it.
function(quorvel_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  endif()
  # A file that sets macros for the headers it includes must come before them, and must not hand
  # them to the files after it: it is compiled on its own.
  foreach(source IN LISTS sources)
    file(STRINGS ${source} defines REGEX "^#define ")
    if(defines)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  quorvel_library(quorvel_${name} SOURCES ${sources} DEPS ${ARG_DEPS})
endfunction()

# quorvel_layer_tests(NAME DEPS ...): one test binary from every *_test.cpp in the folder.
function(quorvel_layer_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(sources)
    quorvel_test(quorvel_${name}_tests SOURCES ${sources} DEPS ${ARG_DEPS})
  endif()
endfunction()
