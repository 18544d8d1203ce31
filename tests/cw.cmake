# CW through the radio's own keyer: the text and the keyer protocol as pure functions, the one
# sender of KY text against the simulated K2's keyer buffer, and the real k2term on k2sim
# driven by raw datagrams and by the contest logger tlf.
if(TARGET k2sim_core)
  add_executable(cw_test
    ${CMAKE_CURRENT_LIST_DIR}/cw_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cw_room_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cw_sender_test.cpp)
  target_link_libraries(cw_test PRIVATE k2term_cw k2sim_core GTest::gtest_main)
  gtest_discover_tests(cw_test TEST_PREFIX "cw." DISCOVERY_TIMEOUT 30)
endif()

if(TARGET k2sim_core)
  add_library(cw_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/cw_rig.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/hamlib_tool.cpp)
  target_link_libraries(cw_rig PUBLIC k2rig k2sim_core)

  add_executable(cw_e2e_test ${CMAKE_CURRENT_LIST_DIR}/cw_e2e_test.cpp)
  target_link_libraries(cw_e2e_test PRIVATE cw_rig k2term_cw GTest::gtest_main)
  add_dependencies(cw_e2e_test k2term)
  gtest_discover_tests(cw_e2e_test TEST_PREFIX "cw." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
endif()

# CW from the network port's clients: the real k2term with --listen alone, sent Morse by the
# library's own client and by raw sockets.
if(TARGET k2sim_core)
  add_executable(cw_network_test ${CMAKE_CURRENT_LIST_DIR}/cw_network_test.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/network_rig.cpp)
  target_link_libraries(cw_network_test PRIVATE cw_rig GTest::gtest_main)
  add_dependencies(cw_network_test k2term)
  gtest_discover_tests(cw_network_test TEST_PREFIX "cw." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
endif()

# tlf itself, where it is installed (Debian packages tlf and tmux).
if(TARGET k2sim_core)
  add_executable(cw_tlf_test ${CMAKE_CURRENT_LIST_DIR}/cw_tlf_test.cpp)
  target_link_libraries(cw_tlf_test PRIVATE cw_rig GTest::gtest_main)
  add_dependencies(cw_tlf_test k2term)
  gtest_discover_tests(cw_tlf_test TEST_PREFIX "cw." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
endif()
