# Unit tests of the controller's modules, linked against the real library.
add_executable(unit_test console_test.cpp key_answers_test.cpp key_interpreter_test.cpp
                         reply_store_test.cpp serial_line_test.cpp status_display_test.cpp
                         byte_trace_test.cpp serial_device_test.cpp radio_watch_test.cpp
                         status_throttle_test.cpp)
target_link_libraries(unit_test PRIVATE k2term_core GTest::gtest_main)
gtest_discover_tests(unit_test DISCOVERY_TIMEOUT 30)
