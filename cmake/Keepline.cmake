# Shared build settings and helpers for every folder of the tree.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# GCC 12 reports overlapping, oversized or out-of-range copies inside
# libstdc++'s own string and vector code wherever it inlines a literal joined
# to a std::string or a range inserted into a vector (GCC bugs 105329,
# 105651, 106199); clang and later GCCs find nothing there. Those four
# stay off for that compiler alone.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
# Every source of the tree is our own code; the system's headers stay out of
# it, as the compilers do not warn in them.
if(KEEPLINE_WERROR)
  add_compile_options(-Werror)
endif()

if(KEEPLINE_SANITIZE STREQUAL "thread")
  # ThreadSanitizer's shared runtime of clang 14 crashes at start-up: the
  # programs take the static one, so this build makes test programs over
  # static libraries (the target label-file-pipeline), not the shared ones.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(KEEPLINE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (KEEPLINE_TESTS OR NOT KEEPLINE_FUZZ))
    # Our shared libraries are linked with --no-undefined and loaded into
    # sanitized programs: they take the sanitizer runtime as a shared
    # library, as GCC's builds do, instead of clang's default of a static
    # runtime in executables only.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} --print-runtime-dir
                    OUTPUT_VARIABLE KEEPLINE_SANITIZER_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan -Wl,-rpath,${KEEPLINE_SANITIZER_RUNTIME_DIR})
  endif()
endif()

# With KEEPLINE_LLD every program and shared library is linked by LLVM's
# lld, which links the sanitizer build's large programs in a fraction of the
# time the default linker takes.
if(KEEPLINE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# With KEEPLINE_UNITY every target compiles its sources in batches of up to
# eight, one compile per batch: the headers, templates and inline functions
# the sources share are then compiled once per batch instead of once per
# source. A source whose file-local names clash with another's in its batch
# is kept out with SKIP_UNITY_BUILD_INCLUSION (cmake/UnitySkip.txt, read by
# keepline_unity_skips below); a new one shows as a redefinition or an
# ambiguous call in a Unity/unity_N_cxx.cxx compile: list its source there.
if(KEEPLINE_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# Called once every folder has defined its targets: the sources listed in
# cmake/UnitySkip.txt (paths from the top of the tree; their file-local
# helpers share a name with another source's in the same target) compile on
# their own.
function(keepline_unity_skips)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/UnitySkip.txt skips REGEX "^[^#]")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/UnitySkip.txt)
  list(TRANSFORM skips PREPEND ${PROJECT_SOURCE_DIR}/)
  keepline_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    if(NOT sources)
      continue()
    endif()
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      if(path IN_LIST skips)
        set_source_files_properties(${path} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# With KEEPLINE_PCH the libraries reuse one precompiled header of the
# standard library and the test programs another that adds GoogleTest, each
# built once with the flags of the targets that reuse it: parsing those
# headers was most of the time a source took to compile. ccache does not
# cache compiles that use one, so builds through ccache leave it off.
set(KEEPLINE_PCH_STANDARD_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <random> <set> <sstream> <string> <string_view>
  <thread> <tuple> <unordered_map> <utility> <vector>)

function(keepline_test_pch_target)
  if(TARGET keepline_test_pch)
    return()
  endif()
  add_executable(keepline_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/TestPch.cpp)
  target_link_libraries(keepline_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main keepline_test_random)
  if(KEEPLINE_TEST_CODE_O0)
    target_compile_options(keepline_test_pch PRIVATE -O0)
  endif()
  target_precompile_headers(keepline_test_pch PRIVATE
    ${KEEPLINE_PCH_STANDARD_HEADERS} <iostream> <unordered_set> <gtest/gtest.h> <gmock/gmock.h>
    ${PROJECT_SOURCE_DIR}/testing/RandomEngines.h)
endfunction()

function(keepline_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    keepline_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The toolkit's own headers, parsed for every view: more than half of the
# time a view's source took to compile.
set(KEEPLINE_PCH_WX_HEADERS
  <wx/wx.h> <wx/artprov.h> <wx/dataview.h> <wx/dcbuffer.h> <wx/gauge.h>
  <wx/image.h> <wx/settings.h> <wx/timer.h>)

# Called once every folder has defined its targets: every library with C++
# sources (all are position-independent and share their flags) reuses the
# library header. The toolkit's views compile with its flags (-pthread and
# its definitions among them), which that header was not built with: they
# reuse one of their own that adds the toolkit's headers, a library's and a
# program's apart, as a program is compiled position-independent for an
# executable (-fPIE) and a header is valid for one of the two.
function(keepline_library_pch)
  add_library(keepline_library_pch STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/LibraryPch.cpp)
  target_precompile_headers(keepline_library_pch PRIVATE ${KEEPLINE_PCH_STANDARD_HEADERS})
  keepline_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target MATCHES "^keepline_(library|wx_library|wx_program)_pch$")
      continue()
    endif()
    set(library OFF)
    if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      set(library ON)
    elseif(NOT type STREQUAL EXECUTABLE)
      continue()
    endif()
    # A header is compiled for one default visibility: the few libraries
    # that hide their symbols compile without it.
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    get_target_property(sources ${target} SOURCES)
    get_target_property(wx ${target} KEEPLINE_WX)
    # The few that take a system library's compile flags (GIO's -pthread,
    # say) compile without one: keepline_own_compile_flags(target). So do
    # the programs that already reuse the test programs' header.
    get_target_property(own ${target} KEEPLINE_OWN_FLAGS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(visibility OR own OR reused OR NOT sources MATCHES "\\.cpp")
      continue()
    endif()
    if(wx)
      if(library)
        set(pch keepline_wx_library_pch)
        if(NOT TARGET ${pch})
          add_library(${pch} STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/LibraryPch.cpp)
        endif()
      else()
        set(pch keepline_wx_program_pch)
        if(NOT TARGET ${pch})
          add_executable(${pch} EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/ProgramPch.cpp)
        endif()
      endif()
      get_target_property(made ${pch} KEEPLINE_WX)
      if(NOT made)
        keepline_use_wx(${pch})
        target_precompile_headers(${pch} PRIVATE ${KEEPLINE_PCH_STANDARD_HEADERS} ${KEEPLINE_PCH_WX_HEADERS})
      endif()
      target_precompile_headers(${target} REUSE_FROM ${pch})
    elseif(library)
      target_precompile_headers(${target} REUSE_FROM keepline_library_pch)
    endif()
  endforeach()
endfunction()

# keepline_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [TIMEOUT s]
#               [ENVIRONMENT_MODIFICATION VAR=op:value ...]
#               [CASE_LABELS label regex [label regex ...]])
# CASE_LABELS: the cases whose names match the regex carry that label too
# (a subject that runs across programs, beside each program's own label).
# One GoogleTest program per module; CTest runs each test case on its own so
# that one hung case cannot hide the others.
# Without KEEPLINE_TESTS the program is still defined (so that folders may
# add definitions and dependencies to it) but left out of the build.
# Called once every folder has defined its tests: a target label-<label> per
# test label that builds just that label's programs.
function(keepline_label_targets)
  get_property(labels GLOBAL PROPERTY KEEPLINE_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(programs GLOBAL PROPERTY KEEPLINE_TEST_LABEL_${label})
    add_custom_target(label-${label})
    add_dependencies(label-${label} ${programs})
  endforeach()
endfunction()

function(keepline_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT_MODIFICATION;CASE_LABELS" ${ARGN})
  set(case_labels)
  set(case_label_tests "")
  list(LENGTH T_CASE_LABELS case_label_count)
  if(case_label_count GREATER 0)
    math(EXPR last "${case_label_count} - 1")
    foreach(index RANGE 0 ${last} 2)
      math(EXPR regex_index "${index} + 1")
      list(GET T_CASE_LABELS ${index} case_label)
      list(GET T_CASE_LABELS ${regex_index} case_regex)
      list(APPEND case_labels ${case_label})
      string(APPEND case_label_tests
        "  if(test MATCHES \"${case_regex}\")\n    list(APPEND labels ${case_label})\n  endif()\n")
    endforeach()
  endif()
  foreach(label IN LISTS T_LABELS case_labels)
    set_property(GLOBAL APPEND PROPERTY KEEPLINE_TEST_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY KEEPLINE_TEST_LABEL_${label} ${T_NAME})
  endforeach()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT KEEPLINE_TESTS)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main keepline_test_random)
  if(KEEPLINE_TEST_CODE_O0)
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  if(KEEPLINE_PCH)
    keepline_test_pch_target()
    target_precompile_headers(${T_NAME} REUSE_FROM keepline_test_pch)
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
  # The discovery script splits every property value on ";", so a second
  # label would be read as a property name: a list of labels is set on the
  # discovered cases by an include file that runs after the discovery's.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1 OR case_label_count GREATER 0)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${labels_file}
      "foreach(test IN LISTS ${T_NAME}_TESTS)\n"
      "  set(labels \"${T_LABELS}\")\n"
      "${case_label_tests}"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# keepline_own_compile_flags(target): the target compiles with flags of a
# system library that the shared precompiled header was not built with, so
# it does not reuse that header.
function(keepline_own_compile_flags target)
  set_target_properties(${target} PROPERTIES KEEPLINE_OWN_FLAGS ON)
endfunction()

# keepline_use_wx(target): the wxWidgets 3.2 (GTK 3) flags and libraries on
# one target. Only the wx views get them (among them -pthread): the
# toolkit-free libraries and their tests keep the flags the shared
# precompiled headers were built with. The toolkit is found once per
# configure: finding it runs wx-config several times, which was most of the
# time a configure took when every wx target did it.
function(keepline_use_wx target)
  set(wx_vars INCLUDE_DIRS DEFINITIONS DEFINITIONS_DEBUG CXX_FLAGS LIBRARIES)
  get_property(found GLOBAL PROPERTY KEEPLINE_WX_FOUND)
  if(found)
    foreach(var IN LISTS wx_vars)
      get_property(wxWidgets_${var} GLOBAL PROPERTY KEEPLINE_WX_${var})
    endforeach()
  else()
    find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
    foreach(var IN LISTS wx_vars)
      set_property(GLOBAL PROPERTY KEEPLINE_WX_${var} "${wxWidgets_${var}}")
    endforeach()
    set_property(GLOBAL PROPERTY KEEPLINE_WX_FOUND TRUE)
  endif()
  target_include_directories(${target} SYSTEM PRIVATE ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE ${wxWidgets_DEFINITIONS}
    $<$<CONFIG:Debug>:${wxWidgets_DEFINITIONS_DEBUG}>)
  separate_arguments(flags UNIX_COMMAND "${wxWidgets_CXX_FLAGS}")
  target_compile_options(${target} PRIVATE ${flags})
  target_link_libraries(${target} PRIVATE ${wxWidgets_LIBRARIES})
  set_target_properties(${target} PROPERTIES KEEPLINE_WX ON)
endfunction()

# The build's version as four numbers ("5.0.0.0"), the text of the version
# note that every program and shared library carries.
set(KEEPLINE_VERSION_TEXT "")
foreach(part MAJOR MINOR PATCH TWEAK)
  set(number "${PROJECT_VERSION_${part}}")
  if(number STREQUAL "")
    set(number 0)
  endif()
  if(KEEPLINE_VERSION_TEXT STREQUAL "")
    set(KEEPLINE_VERSION_TEXT "${number}")
  else()
    string(APPEND KEEPLINE_VERSION_TEXT ".${number}")
  endif()
endforeach()

# Called once every folder has defined its targets: every program and
# shared or loadable library links the one object that holds the note.
function(keepline_version_notes)
  string(LENGTH "${KEEPLINE_VERSION_TEXT}" length)
  math(EXPR KEEPLINE_VERSION_NOTE_SIZE "${length} + 1")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionNote.c.in ${PROJECT_BINARY_DIR}/generated/VersionNote.c @ONLY)
  add_library(keepline_version_note OBJECT ${PROJECT_BINARY_DIR}/generated/VersionNote.c)
  set_target_properties(keepline_version_note PROPERTIES UNITY_BUILD OFF)
  keepline_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(imported OR NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:keepline_version_note>)
  endforeach()
endfunction()
