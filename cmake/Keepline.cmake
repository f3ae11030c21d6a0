# Shared build settings and helpers for every folder of the tree.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(KEEPLINE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT KEEPLINE_FUZZ)
    # Our shared libraries are linked with --no-undefined and loaded into
    # sanitized programs: they take the sanitizer runtime as a shared
    # library, as GCC's builds do, instead of clang's default of a static
    # runtime in executables only.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} --print-runtime-dir
                    OUTPUT_VARIABLE KEEPLINE_SANITIZER_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan -Wl,-rpath,${KEEPLINE_SANITIZER_RUNTIME_DIR})
  endif()
endif()

# keepline_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [TIMEOUT s]
#               [ENVIRONMENT_MODIFICATION VAR=op:value ...])
# One GoogleTest program per module; CTest runs each test case on its own so
# that one hung case cannot hide the others.
# Without KEEPLINE_TESTS the program is still defined (so that folders may
# add definitions and dependencies to it) but left out of the build.
function(keepline_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT_MODIFICATION" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT KEEPLINE_TESTS)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(KEEPLINE_TEST_CODE_O0)
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  include(GoogleTest)
  set(extra_properties)
  if(T_ENVIRONMENT_MODIFICATION)
    set(extra_properties ENVIRONMENT_MODIFICATION "${T_ENVIRONMENT_MODIFICATION}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${extra_properties}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
