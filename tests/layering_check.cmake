# Which folder's code may include which: the table of docs/ARCHITECTURE.md,
# checked on the sources' own #include lines, so a header that reaches the
# wrong way (the window layer into the program, a front end into the other)
# fails here instead of lingering. Run as: cmake -DROOT=<source dir> -P
#
# Each entry: a folder, then the folders its code may include. A folder
# that does not exist yet is skipped.
set(allowed
  "codepage:codepage"
  "stamp:stamp"
  "settings:settings"
  "core:core,settings,codepage"
  "history:history,core,settings,codepage"
  "alerts:alerts,core,settings,codepage"
  "pm:pm,codepage"
  "resources:resources,pm"
  "dialogs:dialogs,pm,core,settings,resources,stamp,codepage"
  "shell:shell,pm,core,history,alerts,settings,dialogs,resources,stamp,codepage"
  "term:term,core,history,alerts,settings,codepage,stamp"
  "tools:tools,core,settings,codepage,stamp,resources"
  "watch:watch,core,history,alerts,settings,codepage,stamp")
# Folders whose code never includes Qt.
set(no_qt codepage stamp settings core history alerts term watch)

set(faults "")
foreach(entry ${allowed})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 dir)
  list(GET parts 1 may)
  string(REPLACE "," ";" may "${may}")
  if(NOT IS_DIRECTORY ${ROOT}/${dir})
    continue()
  endif()
  file(GLOB_RECURSE sources ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp.in)
  foreach(src ${sources})
    file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include")
    file(RELATIVE_PATH rel ${ROOT} ${src})
    foreach(line ${lines})
      if(line MATCHES "\"([a-z_0-9]+)/[^\"]*\"")
        list(FIND may "${CMAKE_MATCH_1}" at)
        if(at EQUAL -1)
          string(APPEND faults "  ${rel}: ${line}\n")
        endif()
      elseif(line MATCHES "<Q[A-Za-z]*[/>]")
        list(FIND no_qt "${dir}" at)
        if(NOT at EQUAL -1)
          string(APPEND faults "  ${rel}: ${line} (no Qt in ${dir}/)\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "includes outside the folder table of docs/ARCHITECTURE.md "
                      "(tests/layering_check.cmake):\n${faults}")
endif()

# No circle inside a folder: a module (name.h with name.cpp) may include
# another of its folder only if that one, by its own includes, never comes
# back to it. Modules whose includes of their folder all lie among modules
# already cleared are cleared in turn; what is left holds a circle.
set(circles "")
foreach(entry ${allowed})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 dir)
  if(NOT IS_DIRECTORY ${ROOT}/${dir})
    continue()
  endif()
  file(GLOB sources ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h)
  set(modules "")
  foreach(src ${sources})
    get_filename_component(mod ${src} NAME_WE)
    list(APPEND modules ${mod})
    file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${dir}/")
    foreach(line ${lines})
      if(line MATCHES "\"${dir}/([A-Za-z_0-9]+)\\.")
        if(NOT CMAKE_MATCH_1 STREQUAL mod)
          list(APPEND uses_${dir}_${mod} ${CMAKE_MATCH_1})
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES modules)
  set(left ${modules})
  set(cleared "")
  set(progress TRUE)
  while(progress AND left)
    set(progress FALSE)
    foreach(mod ${left})
      set(ready TRUE)
      foreach(used ${uses_${dir}_${mod}})
        list(FIND cleared ${used} at)
        list(FIND modules ${used} known)
        if(at EQUAL -1 AND NOT known EQUAL -1)
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        list(APPEND cleared ${mod})
        list(REMOVE_ITEM left ${mod})
        set(progress TRUE)
      endif()
    endforeach()
  endwhile()
  foreach(mod ${left})
    string(REPLACE ";" ", " uses "${uses_${dir}_${mod}}")
    string(APPEND circles "  ${dir}/${mod} includes ${uses}\n")
  endforeach()
endforeach()
if(circles)
  message(FATAL_ERROR "modules that include each other in a circle, with those that lead into one "
                      "(tests/layering_check.cmake):\n${circles}")
endif()
