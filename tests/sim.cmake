# Tests of the simulated K2: its protocol, its line and the k2sim program.
add_executable(sim_test
  ${CMAKE_CURRENT_LIST_DIR}/sim_cli_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_line_clock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_pty_line_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_radio_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_server_test.cpp)
target_link_libraries(sim_test PRIVATE k2sim_core GTest::gtest_main)
target_compile_definitions(sim_test PRIVATE
  K2SIM_PROGRAM="$<TARGET_FILE:k2sim>"
  K2SIM_VERSION="${PROJECT_VERSION}")
add_dependencies(sim_test k2sim)
gtest_discover_tests(sim_test TEST_PREFIX "sim." DISCOVERY_TIMEOUT 60)
