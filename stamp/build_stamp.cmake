# Writes the build stamp source when the programs' sources changed since
# the last time, and leaves it alone otherwise: a build with nothing
# changed then compiles and links nothing, and binaries in use stay as
# they are. The sources are every file below the source tree's folders but
# those that never go into a program; their digest is kept in the copy,
# so a new digest makes a new copy, which the compiler stamps afresh.
# Run as: cmake -DIN=... -DOUT=... -DROOT=... -P build_stamp.cmake
cmake_minimum_required(VERSION 3.25)
set(skip tests bench docs packaging scripts)
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/*)
set(sources "")
foreach(entry ${entries})
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry IN_LIST skip AND NOT entry MATCHES "^(build|\\.)")
    file(GLOB_RECURSE found ${ROOT}/${entry}/*)
    list(APPEND sources ${found})
  endif()
endforeach()
list(APPEND sources ${ROOT}/CMakeLists.txt)
list(SORT sources)
set(digests "")
foreach(source ${sources})
  file(SHA256 ${source} digest)
  string(APPEND digests "${source} ${digest}\n")
endforeach()
string(SHA256 digest "${digests}")

file(READ ${IN} content)
set(content "${content}\n// Sources: ${digest}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} before)
  if(before STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
