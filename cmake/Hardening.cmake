# With KEEPLINE_HARDEN the build takes Debian's hardening flags, as a
# package built by Debian's own tools would: what dpkg-buildflags adds with
# every hardening feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all) over
# what it gives with them all off, so the flags follow the machine's dpkg
# (today -D_FORTIFY_SOURCE=2, -fstack-protector-strong, -Wformat
# -Werror=format-security, -Wl,-z,relro and -Wl,-z,now) while the build
# type keeps its own optimisation and debug information. It is the
# configuration that is tested, packaged and run by the demo
# (scripts/release-config); the sanitizer builds leave it off, as
# _FORTIFY_SOURCE's checked copies and AddressSanitizer's interceptors do
# not go together.

if(NOT KEEPLINE_HARDEN)
  return()
endif()
if(KEEPLINE_SANITIZE)
  message(FATAL_ERROR "KEEPLINE_HARDEN is for the build without sanitizers: "
    "configure with -DKEEPLINE_SANITIZE=OFF or -DKEEPLINE_HARDEN=OFF")
endif()
find_program(KEEPLINE_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KEEPLINE_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "KEEPLINE_HARDEN takes its flags from dpkg-buildflags, which is missing: "
    "install dpkg-dev (scripts/setup does) or configure with -DKEEPLINE_HARDEN=OFF")
endif()

# The flags of one kind (CPPFLAGS, CXXFLAGS, CFLAGS, LDFLAGS) that the
# hardening features add, as a list in out.
function(keepline_hardening_flags kind out)
  foreach(features IN ITEMS +all -all)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${features}
              ${KEEPLINE_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
    endif()
    separate_arguments(flags_${features} UNIX_COMMAND "${flags}")
  endforeach()
  set(added ${flags_+all})
  if(flags_-all)
    list(REMOVE_ITEM added ${flags_-all})
  endif()
  set(${out} ${added} PARENT_SCOPE)
endfunction()

keepline_hardening_flags(CPPFLAGS KEEPLINE_HARDEN_CPPFLAGS)
keepline_hardening_flags(CXXFLAGS KEEPLINE_HARDEN_CXXFLAGS)
keepline_hardening_flags(CFLAGS KEEPLINE_HARDEN_CFLAGS)
keepline_hardening_flags(LDFLAGS KEEPLINE_HARDEN_LDFLAGS)
if(NOT "-D_FORTIFY_SOURCE=2" IN_LIST KEEPLINE_HARDEN_CPPFLAGS
   AND NOT "-D_FORTIFY_SOURCE=3" IN_LIST KEEPLINE_HARDEN_CPPFLAGS)
  message(FATAL_ERROR "dpkg-buildflags gave no _FORTIFY_SOURCE with hardening=+all "
    "(${KEEPLINE_HARDEN_CPPFLAGS}): is DEB_BUILD_MAINT_OPTIONS overridden by a dpkg configuration?")
endif()
list(JOIN KEEPLINE_HARDEN_CPPFLAGS " " cppflags)
list(JOIN KEEPLINE_HARDEN_CXXFLAGS " " cxxflags)
list(JOIN KEEPLINE_HARDEN_CFLAGS " " cflags)
list(JOIN KEEPLINE_HARDEN_LDFLAGS " " ldflags)
message(STATUS "Hardening from dpkg-buildflags: ${cppflags} ${cxxflags} | ${ldflags}")
# Where Debian's tools put them: the compile flags before every target's
# own options, the link flags on every program and shared library.
string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags}")
string(APPEND CMAKE_C_FLAGS " ${cppflags} ${cflags}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${ldflags}")
endforeach()

# Called once every folder has defined its targets: a target compiled
# without optimisation (the test programs' own sources; none of them ships)
# cannot have the checked copies, and glibc warns of _FORTIFY_SOURCE there,
# so those compile without it.
function(keepline_hardening_unoptimised)
  keepline_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(options AND "-O0" IN_LIST options)
      target_compile_options(${target} PRIVATE -U_FORTIFY_SOURCE)
    endif()
  endforeach()
endfunction()
