# The program runner shared by the fault and soak tests; included by both
# folders, defined once.
if(NOT TARGET kx_proof_run)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_library(kx_proof_run STATIC ${CMAKE_CURRENT_LIST_DIR}/program_run.cpp)
  target_include_directories(kx_proof_run PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kx_proof_run PUBLIC kx_shell kx_pm_testing Qt6::Widgets Qt6::Test)
  # The call made just before the message loop starts the test's script.
  target_link_options(kx_proof_run INTERFACE "LINKER:--wrap=_Z14DosSetPriorityjjij")
endif()
