# CW through the radio's own keyer: the text and the keyer protocol as pure functions, the one
# sender of KY text against the simulated K2's keyer buffer, and the real k2term on k2sim
# driven by raw datagrams and by the contest logger tlf.
if(TARGET k2sim_core)
  add_executable(cw_test
    ${CMAKE_CURRENT_LIST_DIR}/cw_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cw_sender_test.cpp)
  target_link_libraries(cw_test PRIVATE k2term_cw k2sim_core GTest::gtest_main)
  gtest_discover_tests(cw_test TEST_PREFIX "cw." DISCOVERY_TIMEOUT 30)
endif()
