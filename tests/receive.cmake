# The receive path of the real k2term: the radio's replies on a pty line, the lines it prints.
add_executable(k2term_receive_test ${CMAKE_CURRENT_LIST_DIR}/receive_test.cpp)
target_link_libraries(k2term_receive_test PRIVATE k2rig GTest::gtest_main)
add_dependencies(k2term_receive_test k2term)
gtest_discover_tests(k2term_receive_test TEST_PREFIX "receive." DISCOVERY_MODE PRE_TEST)
