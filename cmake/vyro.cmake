# vyro_package(NAME <target> [WHOLE_ARCHIVE] [DEPS <targets...>]
#              [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#              [TEST_LABELS <labels...>] [NO_UNITY <files...>]
#              [UNITY_BATCH <files>] [TEST_COST <seconds>] [SHARED_TEST_PROGRAM])
#
# Builds the folder's *.cpp files (all but *_test.cpp) into the static
# library <target>, and its *_test.cpp files into the GoogleTest program
# <target>_test registered with CTest. DEPS are the targets that the
# package's public headers expose (passed on to its users); PRIVATE_DEPS are
# used by its .cpp files only. A package below lib/ sees only lib/ on its
# include path, so it cannot include a package of src/; a package below src/
# sees both. WHOLE_ARCHIVE links every object file of the package into
# each program that uses it: for packages whose source files register
# themselves at initialisation (cache loads, routes).
#
# With VYRO_UNITY (the default) the library and the test program are each
# compiled in batches of VYRO_UNITY_BATCH source files, one translation unit
# a batch: names at file scope (also in anonymous namespaces, and static
# functions) must then differ between the .cpp files of one target. NO_UNITY
# names the files (relative to the folder) that are compiled on their own.
# UNITY_BATCH sets the batch size of this package's library and test
# program: larger batches pay where many files parse the same heavy headers,
# at the cost of fewer batches to compile in parallel and of a larger batch
# to recompile after touching one file (the tests of a package in a test
# group, see VYRO_TEST_GROUPS, go into the group's batches). TEST_COST is the CTest cost of each
# of the test program's tests until CTest has measured them: a first run
# in a new build folder then starts the programs of long tests first
# instead of in its last minute. SHARED_TEST_PROGRAM puts the tests of a
# package of tests/ into the program its folder shares with the other
# packages of tests/ of the same labels (see vyro_test_shared_add), also
# with a TEST_COST. The package's test program is in VYRO_TEST_TARGET
# afterwards, for the folder's own settings of it (definitions, include
# folders, the programs it needs built).
function(vyro_package)
  cmake_parse_arguments(P "WHOLE_ARCHIVE;SHARED_TEST_PROGRAM" "NAME;UNITY_BATCH;TEST_COST" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS;NO_UNITY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^lib/")
    set(roots ${PROJECT_SOURCE_DIR}/lib)
  else()
    set(roots ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/src)
  endif()
  if(NOT P_UNITY_BATCH)
    set(P_UNITY_BATCH ${VYRO_UNITY_BATCH})
  endif()
  foreach(file IN LISTS P_NO_UNITY)
    set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  if(sources AND P_WHOLE_ARCHIVE)
    # Every object file is linked into the program, also those that only
    # hold static registrars (cache loads, routes) that nothing calls.
    add_library(${P_NAME}_objects STATIC ${sources})
    target_include_directories(${P_NAME}_objects PUBLIC ${roots})
    target_link_libraries(${P_NAME}_objects PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    add_library(${P_NAME} INTERFACE)
    target_link_libraries(${P_NAME} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${P_NAME}_objects>")
    vyro_unity(${P_NAME}_objects ${P_UNITY_BATCH})
    vyro_lib_pch(${P_NAME}_objects)
  elseif(sources)
    add_library(${P_NAME} STATIC ${sources})
    target_include_directories(${P_NAME} PUBLIC ${roots})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    vyro_unity(${P_NAME} ${P_UNITY_BATCH})
    vyro_lib_pch(${P_NAME})
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${roots})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} ${P_PRIVATE_DEPS})
  endif()
  if(tests AND P_SHARED_TEST_PROGRAM AND VYRO_TEST_GROUPS)
    # tests_<labels...>: vyro_tests_pg_test holds the shared packages
    # labelled pg.
    set(group tests)
    set(labels ${P_TEST_LABELS})
    list(SORT labels)
    foreach(label IN LISTS labels)
      string(APPEND group "_${label}")
    endforeach()
  elseif(tests)
    vyro_test_group_name(group "${rel}" "${P_TEST_LABELS}" "${P_TEST_COST}")
  endif()
  if(tests AND group AND P_SHARED_TEST_PROGRAM)
    if(P_TEST_LABELS)
      set_property(DIRECTORY APPEND PROPERTY LABELS ${P_TEST_LABELS})
    endif()
    vyro_test_shared_add(${group} "${tests}" "${P_TEST_LABELS}" "${P_TEST_COST}" ${P_NAME}
                         ${P_PRIVATE_DEPS} ${P_TEST_DEPS})
    set(VYRO_TEST_TARGET vyro_${group}_test PARENT_SCOPE)
  elseif(tests AND group)
    if(P_TEST_LABELS)
      set_property(DIRECTORY APPEND PROPERTY LABELS ${P_TEST_LABELS})
    endif()
    vyro_test_group_add(${group} "${tests}" ${P_NAME} ${P_PRIVATE_DEPS} ${P_TEST_DEPS})
    foreach(file IN LISTS P_NO_UNITY)
      set_source_files_properties(${file} TARGET_DIRECTORY vyro_${group}_test
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  elseif(tests)
    set(VYRO_TEST_TARGET ${P_NAME}_test PARENT_SCOPE)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_PRIVATE_DEPS} ${P_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    vyro_test_source_dir(${P_NAME}_test)
    vyro_test_optimization(${P_NAME}_test)
    vyro_test_pch(${P_NAME}_test)
    vyro_unity(${P_NAME}_test ${P_UNITY_BATCH})
    # A parameterised test's name is its instantiation's name for the
    # parameter (every instantiation names its parameters), without the
    # printed value that would put spaces into it: CTest cannot keep the
    # cost of a test whose name holds a space and then starts the longest
    # ones last.
    # Labels go on the folder (one package a folder): a list passed
    # through gtest_discover_tests' PROPERTIES keeps only its first item.
    if(P_TEST_LABELS)
      set_property(DIRECTORY APPEND PROPERTY LABELS ${P_TEST_LABELS})
    endif()
    if(P_TEST_COST)
      gtest_discover_tests(${P_NAME}_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                           PROPERTIES COST ${P_TEST_COST})
    else()
      gtest_discover_tests(${P_NAME}_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
    endif()
  endif()
endfunction()

# With VYRO_TEST_GROUPS (the default) the tests of the packages below each
# folder of VYRO_TEST_GROUP_FOLDERS go into one program a folder and set of
# labels, vyro_<folder>[_<label>...]_test (vyro_api_pg_test: the packages of
# src/api labelled pg), built in the folder of the group's first package.
# Each batch of a test program parses and compiles the same project headers
# (servers, fixtures, the engine) again, which took most of a small
# program's compile: four one-file programs of src/server compiled in 22
# CPU-seconds as one batch against 64 on their own, and each program was
# one more link. Most of a test batch's compile is instantiating and
# generating the templates and inline functions of those headers, which a
# larger batch does once: 16 test files of src/server compiled in 52
# CPU-seconds in one batch against 71 in two of 8, 31 in 70 against 109 in
# two of 16. A group's batches hold VYRO_TEST_GROUP_BATCH files (16: at 31
# a compile took 3 GB, at 16 up to 2.6). The unity batches of a group mix
# the packages' test files, whose names at file scope must differ across
# the whole group. A package with a TEST_COST keeps its own program
# <target>_test; a grouped package's CMakeLists has no test program of its
# own to configure (TEST_DEPS say what its tests link).
# -DVYRO_TEST_GROUPS=OFF gives every package its own program again.
option(VYRO_TEST_GROUPS "One test program per folder of VYRO_TEST_GROUP_FOLDERS and set of labels" ON)
set(VYRO_TEST_GROUP_FOLDERS lib src/api src/backup src/core src/db src/server)
set(VYRO_TEST_GROUP_BATCH 16 CACHE STRING "Source files a unity batch of a grouped test program holds")
function(vyro_test_group_name out rel labels cost)
  set(${out} "" PARENT_SCOPE)
  if(NOT VYRO_TEST_GROUPS OR cost)
    return()
  endif()
  foreach(folder IN LISTS VYRO_TEST_GROUP_FOLDERS)
    if(rel MATCHES "^${folder}/")
      string(REGEX REPLACE "^src/" "" name "${folder}")
      list(SORT labels)
      foreach(label IN LISTS labels)
        string(APPEND name "_${label}")
      endforeach()
      set(${out} ${name} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# vyro_test_group_add(GROUP TESTS LIBS...): the test files TESTS (absolute
# paths) and the libraries they link into the group's program; the first
# package of a group makes the program and registers its tests with CTest
# (in its folder, whose labels are the group's).
function(vyro_test_group_add group tests)
  set(target vyro_${group}_test)
  if(NOT TARGET ${target})
    add_executable(${target} ${tests})
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    vyro_test_source_dir(${target})
    vyro_test_optimization(${target})
    vyro_test_pch(${target})
    vyro_unity(${target} ${VYRO_TEST_GROUP_BATCH})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  else()
    target_sources(${target} PRIVATE ${tests})
  endif()
  target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()

# vyro_test_shared_add(GROUP TESTS LABELS COST LIBS...): as
# vyro_test_group_add, for the packages of tests/ that share a program
# (SHARED_TEST_PROGRAM). Their tests start servers and wait on them, so
# their costs differ by package; CTest knows a test only by name, so each
# package's COST goes to the tests of the suites its files declare
# (TEST, TEST_F, TEST_P), through a file that CTest reads after the
# discovered list. A suite added later gets its cost at the next
# configuration, as every fresh checkout has.
function(vyro_test_shared_add group tests labels cost)
  set(target vyro_${group}_test)
  if(NOT TARGET ${target})
    vyro_test_group_add(${group} "${tests}" ${ARGN})
    set_property(TARGET ${target} PROPERTY VYRO_TEST_FOLDER ${CMAKE_CURRENT_BINARY_DIR})
    # The deferred call would read ${target} when it runs: the name goes in
    # now.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL vyro_test_shared_finish ${target})")
  else()
    vyro_test_group_add(${group} "${tests}" ${ARGN})
  endif()
  if(cost)
    foreach(file IN LISTS tests)
      file(STRINGS ${file} lines REGEX "^(TEST|TEST_F|TEST_P)\\( *[A-Za-z0-9_]+")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[A-Z_]+\\( *([A-Za-z0-9_]+).*" "\\1" suite "${line}")
        set_property(TARGET ${target} APPEND PROPERTY VYRO_TEST_COSTS "${suite}=${cost}")
      endforeach()
    endforeach()
  endif()
endfunction()

# At the end of the configuration: the costs file of the shared program
# TARGET, read by CTest after the program's discovered tests, whose names
# are in <TARGET>_TESTS there ("Prefix/Suite.Case/param" or "Suite.Case").
function(vyro_test_shared_finish target)
  get_property(folder TARGET ${target} PROPERTY VYRO_TEST_FOLDER)
  get_property(costs TARGET ${target} PROPERTY VYRO_TEST_COSTS)
  list(REMOVE_DUPLICATES costs)
  set(text "# The COST of each test of ${target} by its suite (generated).\n")
  foreach(entry IN LISTS costs)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 suite)
    list(GET pair 1 seconds)
    string(APPEND text "set(vyro_cost_${suite} ${seconds})\n")
  endforeach()
  string(APPEND text
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  string(REGEX REPLACE \"\\\\..*\" \"\" suite \"\${test}\")\n"
    "  string(REGEX REPLACE \".*/\" \"\" suite \"\${suite}\")\n"
    "  if(DEFINED vyro_cost_\${suite})\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES COST \${vyro_cost_\${suite}})\n"
    "  endif()\n"
    "endforeach()\n")
  file(WRITE ${folder}/${target}_costs.cmake "${text}")
  set_property(DIRECTORY ${folder} APPEND PROPERTY TEST_INCLUDE_FILES ${folder}/${target}_costs.cmake)
endfunction()

# Test and benchmark programs get VYRO_SOURCE_DIR, the checkout's folder,
# from cmake/source_dir.h: through the shared precompiled header, or
# included on its own without it (PCH off). The path itself is in one object
# (vyro_source_dir).
function(vyro_test_source_dir target)
  cmake_parse_arguments(P "NO_PCH" "" "" ${ARGN})
  target_link_libraries(${target} PRIVATE vyro_source_dir)
  if(NOT VYRO_TEST_PCH OR P_NO_PCH)
    target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/cmake/source_dir.h)
  endif()
endfunction()

option(VYRO_UNITY "Compile the sources of each package in batches (unity build)" ON)
# Batches of 16: each batch parses the package's headers and generates their
# inline functions and templates once, and a library of 9 to 16 files then
# compiles in one batch instead of two (measured with scripts/build-cost,
# see the README). A package whose files clash at file scope in batches of
# 16 sets a smaller UNITY_BATCH.
set(VYRO_UNITY_BATCH 16 CACHE STRING "Source files a unity batch holds")

# Test programs of the default build type are optimised for compile time:
# their own code (test bodies, assertions, fixtures) runs once per case, and
# -Og compiles it in about two thirds of the time of -O2, while the
# libraries under test keep the build type's optimisation.
# -DVYRO_TEST_OPTIMIZATION=OFF compiles them like the libraries.
option(VYRO_TEST_OPTIMIZATION "Compile test programs with -Og in RelWithDebInfo builds" ON)
function(vyro_test_optimization target)
  if(VYRO_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  endif()
endfunction()

# Test programs share one precompiled header (cmake/test_pch.h: the test
# framework, Boost.JSON, fmt and standard headers), which each batch would
# otherwise parse again. The compiler uses it only where the flags and
# predefined macros match those it was built with, so every test program
# gets the same ones (-pthread included); -DVYRO_TEST_PCH=OFF leaves it out.
option(VYRO_TEST_PCH "Share one precompiled header among the test programs" ON)
function(vyro_test_pch target)
  if(NOT VYRO_TEST_PCH)
    return()
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM vyro_test_pch)
endfunction()

# Library targets share one precompiled header (cmake/lib_pch.h: Boost.JSON
# and standard headers), built with the libraries' flags; a batch then
# loads it instead of parsing those headers again, which saves a second or
# two of each. As with the test programs' header, the flags and predefined
# macros must match those it was built with, so every library target gets
# -pthread and Boost.JSON's definitions. With GCC only: clang refuses a
# precompiled header whose options differ instead of passing over it, and
# the fuzz build stays as plain as it is. -DVYRO_LIB_PCH=OFF leaves it out.
option(VYRO_LIB_PCH "Share one precompiled header among the library targets (GCC)" ON)
function(vyro_lib_pch target)
  if(NOT VYRO_LIB_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  target_link_libraries(${target} PRIVATE Boost::json)
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM vyro_lib_pch)
endfunction()

# The shared targets above are made here, in the top folder, so that their
# paths (which every compile that uses them names) do not depend on which
# package happens to come first.
add_library(vyro_source_dir STATIC ${PROJECT_SOURCE_DIR}/cmake/source_dir.cpp)
target_compile_definitions(vyro_source_dir PRIVATE VYRO_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}")
if(VYRO_TEST_PCH)
  add_library(vyro_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(vyro_test_pch PRIVATE GTest::gtest GTest::gmock Boost::json fmt::fmt)
  target_compile_options(vyro_test_pch PRIVATE -pthread)
  vyro_test_optimization(vyro_test_pch)
  target_precompile_headers(vyro_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
endif()
if(VYRO_LIB_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_library(vyro_lib_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/lib_pch.cpp)
  target_link_libraries(vyro_lib_pch PRIVATE Boost::json)
  target_compile_options(vyro_lib_pch PRIVATE -pthread)
  target_precompile_headers(vyro_lib_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/lib_pch.h)
endif()

function(vyro_unity target batch)
  if(VYRO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # GCC takes a .cpp that a batch includes for a header, and warns about
    # its classes with members of anonymous-namespace types.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# vyro_bench(NAME <target> DEPS <targets...>)
#
# Builds the folder's *.cpp files into the Google Benchmark program <target>.
# Benchmarks are not tests: they run on demand (build/bench/<folder>/<target>)
# and are built on demand in the default build, by the target "benches". The
# test command's build (VYRO_TEST_BUILD) compiles and links every one of
# them as part of its default target, without running them, so that a
# benchmark that stops building fails the test command. There they compile
# like the test programs (-Og, the test programs' precompiled header), and
# with VYRO_UNITY all of them go into one program, vyro_benches, in unity
# batches of VYRO_BENCH_BATCH files: each benchmark is one file that parsed
# and generated the same project headers (servers, fixtures, the database
# layer) on its own, 8 to 20 CPU-seconds a file, which a batch does once.
# The program is linked, not run (its main is benchmark_main's; each file's
# own main is renamed in its batch), so every symbol the benchmarks use must
# still resolve; it links the DEPS of all of them together, so a benchmark
# that lacks one of its DEPS shows only in the default build's "benches".
# Names at file scope must therefore differ across bench/: each benchmark
# keeps its helpers in a namespace named after its folder. The compiler
# cannot share a precompiled header between optimisation levels, so the
# benchmarks of the default build (-O2) go without.
if(NOT TARGET benches)
  add_custom_target(benches)
endif()
set(VYRO_BENCH_BATCH 16 CACHE STRING "Benchmark files a unity batch of the test build holds")
function(vyro_bench)
  cmake_parse_arguments(P "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(VYRO_TEST_BUILD AND VYRO_UNITY)
    # <target> is then an object library outside the default build, which
    # the folder's CMakeLists may add definitions, dependencies and
    # libraries to; vyro_benches takes them over at the end.
    add_library(${P_NAME} OBJECT EXCLUDE_FROM_ALL ${sources})
    target_link_libraries(${P_NAME} PRIVATE ${P_DEPS} benchmark::benchmark)
    target_include_directories(${P_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
    vyro_test_source_dir(${P_NAME} NO_PCH)
    vyro_bench_group_add(${P_NAME} "${sources}")
    return()
  endif()
  if(VYRO_TEST_BUILD)
    add_executable(${P_NAME} ${sources})
  else()
    add_executable(${P_NAME} EXCLUDE_FROM_ALL ${sources})
  endif()
  add_dependencies(benches ${P_NAME})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS} benchmark::benchmark)
  target_include_directories(${P_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  if(VYRO_TEST_BUILD)
    vyro_bench_test_flags(${P_NAME})
  else()
    vyro_test_source_dir(${P_NAME} NO_PCH)
  endif()
endfunction()

function(vyro_bench_test_flags target)
  vyro_test_source_dir(${target})
  vyro_test_optimization(${target})
  if(VYRO_TEST_PCH)
    # The header's libraries bring the compile definitions it was built with.
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock Boost::json fmt::fmt)
    vyro_test_pch(${target})
  endif()
endfunction()

# vyro_bench_group_add(NAME SOURCES): the benchmark NAME's files go into
# vyro_benches, made by the first benchmark (in its folder). Before each
# file its batch renames main to one of the file's own (VYRO_BENCH_UNIT
# differs from file to file).
function(vyro_bench_group_add name sources)
  set(target vyro_benches)
  if(NOT TARGET ${target})
    add_executable(${target} ${sources})
    add_dependencies(benches ${target})
    target_link_libraries(${target} PRIVATE benchmark::benchmark benchmark::benchmark_main)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
    vyro_bench_test_flags(${target})
    vyro_unity(${target} ${VYRO_BENCH_BATCH})
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD_UNIQUE_ID VYRO_BENCH_UNIT
      UNITY_BUILD_CODE_BEFORE_INCLUDE
        "#define VYRO_BENCH_CAT_(a, b) a##b\n#define VYRO_BENCH_CAT(a, b) VYRO_BENCH_CAT_(a, b)\n#define main VYRO_BENCH_CAT(main_, VYRO_BENCH_UNIT)"
      UNITY_BUILD_CODE_AFTER_INCLUDE "#undef main")
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vyro_bench_group_finish)
  else()
    target_sources(${target} PRIVATE ${sources})
  endif()
  set_property(GLOBAL APPEND PROPERTY VYRO_BENCH_GROUP ${name})
endfunction()

# At the end of the configuration: what the benchmarks' folders gave their
# object libraries (the path of the program a benchmark starts, the
# programs it needs built, extra libraries) goes to vyro_benches.
function(vyro_bench_group_finish)
  get_property(names GLOBAL PROPERTY VYRO_BENCH_GROUP)
  foreach(name IN LISTS names)
    get_target_property(libs ${name} LINK_LIBRARIES)
    target_link_libraries(vyro_benches PRIVATE ${libs})
    get_target_property(defs ${name} COMPILE_DEFINITIONS)
    if(defs)
      target_compile_definitions(vyro_benches PRIVATE ${defs})
    endif()
    get_target_property(needs ${name} MANUALLY_ADDED_DEPENDENCIES)
    if(needs)
      add_dependencies(vyro_benches ${needs})
    endif()
  endforeach()
endfunction()

# vyro_embed_files(TARGET <target> FUNCTION <namespace::Name> BASE <dir>
#                  FILES <files...>)
#
# Generates a source file, added to <target>, that defines
#   std::span<const std::pair<std::string_view, std::string_view>> <namespace::Name>();
# listing each file's path relative to BASE with its content, so that the
# program carries the files inside itself. Regenerated when a file changes.
function(vyro_embed_files)
  cmake_parse_arguments(P "" "TARGET;FUNCTION;BASE" "FILES" ${ARGN})
  string(REGEX REPLACE "::[^:]+$" "" ns "${P_FUNCTION}")
  string(REGEX REPLACE "^.*::" "" fn "${P_FUNCTION}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${P_TARGET}_${fn}.cpp)
  list(SORT P_FILES)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ns} -DFUNCTION=${fn}
            -DBASE=${P_BASE} "-DFILES=${P_FILES}" -P ${VYRO_EMBED_SCRIPT}
    DEPENDS ${P_FILES} ${VYRO_EMBED_SCRIPT}
    COMMENT "Embedding files into ${P_TARGET}"
    VERBATIM)
  target_sources(${P_TARGET} PRIVATE ${out})
endfunction()
set(VYRO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)
