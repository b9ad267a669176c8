# Debian's hardening for the programs as they are installed: fortified
# string and memory functions, the stack protector, and relocations made
# read-only and bound at start-up (relro, now). The flags are those
# dpkg-buildflags gives with every hardening feature on, so they follow the
# distribution; without dpkg-buildflags, the same set by hand. Its -g and
# -O2 are left to the build type, and -Wdate-time is dropped: the build
# stamp is meant to take __DATE__ and __TIME__, and takes them from
# SOURCE_DATE_EPOCH when a reproducible build sets it.
find_program(KX_DPKG_BUILDFLAGS dpkg-buildflags)
if(KX_DPKG_BUILDFLAGS)
  set(kx_compile_flags "")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              "DEB_CXXFLAGS_MAINT_STRIP=-g -O2" ${KX_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL LDFLAGS)
      set(kx_link_flags ${flags})
    else()
      list(APPEND kx_compile_flags ${flags})
    endif()
  endforeach()
  list(REMOVE_ITEM kx_compile_flags -Wdate-time)
else()
  set(kx_compile_flags -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
  set(kx_link_flags -Wl,-z,relro -Wl,-z,now)
endif()
message(STATUS "Hardening: ${kx_compile_flags} ${kx_link_flags}")
add_compile_options(${kx_compile_flags})
add_link_options(${kx_link_flags})

# The programs are stripped as Debian strips them (dh_strip): besides the
# symbols, the compiler's notes in .comment, which the C++ runtime's start
# files bring in whatever the compiler is told. install --strip and CPack
# run CMAKE_STRIP on each program, so here it names a wrapper that adds
# those options.
if(CMAKE_STRIP)
  set(KX_STRIP_WRAPPER ${CMAKE_BINARY_DIR}/kx-strip)
  file(WRITE ${KX_STRIP_WRAPPER}
       "#!/bin/sh\nexec '${CMAKE_STRIP}' --remove-section=.comment --remove-section=.note \"$@\"\n")
  file(CHMOD ${KX_STRIP_WRAPPER} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set(CMAKE_STRIP ${KX_STRIP_WRAPPER})
endif()
