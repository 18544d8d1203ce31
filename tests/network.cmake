# The network port: the protocol as text, the sessions against a fake radio, and the server
# over real loopback sockets, with the rig-control library's own client where it is installed.
add_executable(network_test
  ${CMAKE_CURRENT_LIST_DIR}/network_listen_address_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_protocol_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_transmit_guard_test.cpp)
target_link_libraries(network_test PRIVATE k2term_net GTest::gtest_main)
gtest_discover_tests(network_test TEST_PREFIX "network." DISCOVERY_TIMEOUT 30)

add_executable(network_server_test ${CMAKE_CURRENT_LIST_DIR}/network_server_test.cpp)
target_link_libraries(network_server_test PRIVATE k2term_net GTest::gtest_main)
gtest_discover_tests(network_server_test TEST_PREFIX "network." DISCOVERY_TIMEOUT 30)

# Not a test: prints what misbehaving clients cost in memory.
add_executable(network_measure ${CMAKE_CURRENT_LIST_DIR}/network_measure.cpp)
target_link_libraries(network_measure PRIVATE k2term_net)

# The real k2term on the simulated K2, driven by the library's client and by raw sockets.
if(TARGET k2sim_core)
  foreach(test network_e2e_test network_truth_test network_transmit_test network_way_out_test)
    add_executable(${test}
      ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp
      ${CMAKE_CURRENT_LIST_DIR}/network_rig.cpp
      ${CMAKE_CURRENT_LIST_DIR}/hamlib_tool.cpp)
    target_link_libraries(${test} PRIVATE k2rig k2sim_core GTest::gtest_main)
    add_dependencies(${test} k2term k2sim)
  endforeach()
  # Each k2term after the first opens the device the last one held.
  k2term_discover_tests(network_e2e_test TEST_PREFIX "network." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 UID_DEPENDENT NetworkEndToEndEnd.*)
  k2term_discover_tests(network_truth_test TEST_PREFIX "network." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
  k2term_discover_tests(network_transmit_test TEST_PREFIX "network." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
  k2term_discover_tests(network_way_out_test TEST_PREFIX "network." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
  # A crash under a sanitizer ends the way the sanitizer ends it, and ThreadSanitizer takes the
  # crash signals before any handler of the program.
  if(K2TERM_SANITIZE STREQUAL "address")
    target_compile_definitions(network_transmit_test PRIVATE K2TEST_SANITIZED=1
                                                         K2TEST_UNDEFINED_SANITIZER=1)
  elseif(K2TERM_SANITIZE STREQUAL "thread")
    target_compile_definitions(network_transmit_test PRIVATE K2TEST_NO_CRASH_HANDLER=1)
  endif()
endif()
