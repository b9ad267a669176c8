# Compiles the build stamp source with a fixed SOURCE_DATE_EPOCH, as a
# reproducible build does, and checks that the stamp is that moment (UTC)
# in the About box's form. Run as: cmake -DCXX=... -DSRC=... -DINC=... -P
set(epoch 1704499200)  # 2024-01-06 00:00:00 UTC: a day below 10
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
          ${CXX} -std=c++20 -x c++ -E -P -I${INC} ${SRC}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "preprocessing the build stamp failed: ${rc}")
endif()
string(FIND "${out}" "\"Compiled \" \"Jan  6 2024\" \", at \" \"00:00:00\"" at)
if(at EQUAL -1)
  string(REGEX MATCH "BUILD_STAMP = [^\n]*" line "${out}")
  message(FATAL_ERROR "stamp not taken from SOURCE_DATE_EPOCH: ${line}")
endif()
