# The operator's side: every key and escape sequence, the ways the program ends, and suspending
# it under a real job-control shell (tmux, when installed).
add_executable(k2term_keyboard_test ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_test.cpp)
target_link_libraries(k2term_keyboard_test PRIVATE k2rig GTest::gtest_main)
add_dependencies(k2term_keyboard_test k2term)
gtest_discover_tests(k2term_keyboard_test DISCOVERY_MODE PRE_TEST)

# The console's own keys on the simulated K2: each key's effect on the radio and the status line
# from its answer, CW typing through the one sender of KY text, and the prompt on a terminal.
if(TARGET k2sim_core)
  add_executable(k2term_console_keys_test ${CMAKE_CURRENT_SOURCE_DIR}/console_keys_test.cpp)
  target_link_libraries(k2term_console_keys_test PRIVATE cw_rig GTest::gtest_main)
  add_dependencies(k2term_console_keys_test k2term)
  gtest_discover_tests(k2term_console_keys_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
endif()
