# The rig-control library's own K2 driver, from its Debian tools, run against the simulated K2.
# The tests skip themselves where the tools are not installed.
add_executable(hamlib_test
  ${CMAKE_CURRENT_LIST_DIR}/hamlib_k2_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hamlib_tool.cpp)
target_link_libraries(hamlib_test PRIVATE k2sim_core GTest::gtest_main)
# The driver opens the line after a controller that held it exclusively.
k2term_discover_tests(hamlib_test TEST_PREFIX "hamlib." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 UID_DEPENDENT HamlibK2Fast.DriverAndK2termShareTheRadio)
