# k2term as a systemd service: its notices to the service manager over a real datagram
# socket, and the words of its status. notify_socket, the manager's end, is for any test
# that runs the real k2term under a NOTIFY_SOCKET.
add_library(k2rig_notify STATIC ${CMAKE_CURRENT_LIST_DIR}/notify_socket.cpp)
target_include_directories(k2rig_notify PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(k2rig_notify PUBLIC k2term_base)

add_executable(service_test
  ${CMAKE_CURRENT_LIST_DIR}/service_notice_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/station_summary_test.cpp)
target_link_libraries(service_test PRIVATE k2term_service k2rig_notify k2rig GTest::gtest_main)
gtest_discover_tests(service_test TEST_PREFIX "service." DISCOVERY_TIMEOUT 30
  PROPERTIES TIMEOUT 60)

# The real k2term as the station's service on the simulated K2, with the manager's socket.
if(TARGET k2sim_core)
  add_executable(service_e2e_test
    ${CMAKE_CURRENT_LIST_DIR}/service_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_rig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hamlib_tool.cpp)
  target_link_libraries(service_e2e_test PRIVATE k2rig k2rig_notify k2sim_core GTest::gtest_main)
  add_dependencies(service_e2e_test k2term)
  gtest_discover_tests(service_e2e_test TEST_PREFIX "service." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120)
endif()
