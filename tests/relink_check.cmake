# A build with nothing changed compiles and links nothing, so it never
# replaces a binary in use; a change to a program's source makes a new
# build stamp. Checked on a small project of the real stamp folder and one
# program, built three times with Ninja as the presets build.
# Run as: cmake -DROOT=... -DWORK=... -DCXX=... -P relink_check.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/app)
file(CREATE_LINK ${ROOT}/stamp ${WORK}/stamp SYMBOLIC)
file(WRITE ${WORK}/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.25)\nproject(relink_check VERSION 1.0 LANGUAGES CXX)\n"
     "add_subdirectory(stamp)\nadd_executable(prog app/main.cpp)\n"
     "target_link_libraries(prog PRIVATE kx_stamp)\n")
file(WRITE ${WORK}/app/main.cpp "#include \"stamp/build_stamp.h\"\nint main() { WriteVersion(stdout, \"prog\"); }\n")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK} -B ${WORK}/build -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the check failed:\n${out}")
endif()

function(build what)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build OUTPUT_VARIABLE out ERROR_VARIABLE out
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

build("the first build")
build("the build with nothing changed")
if(out MATCHES "Linking|Building")
  message(FATAL_ERROR "the build with nothing changed did work:\n${out}")
endif()
file(APPEND ${WORK}/app/main.cpp "// changed\n")
build("the build after a change")
if(NOT out MATCHES "build_stamp\\.cpp\\.o" OR NOT out MATCHES "Linking")
  message(FATAL_ERROR "a changed source made no new stamp:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
