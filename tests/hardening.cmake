# The program's edges: only a terminal is used as the radio's line and the next run can open
# it; every signal and hang-up ends it one way with the terminal given back; closed, slow or
# non-blocking standard descriptors and a stalled line lose nothing and never hang the keys.
# One executable per concern, so ctest -j runs them side by side.
foreach(edge device signal output)
  add_executable(k2term_${edge}_test ${CMAKE_CURRENT_SOURCE_DIR}/${edge}_test.cpp)
  target_link_libraries(k2term_${edge}_test PRIVATE k2rig GTest::gtest_main)
  add_dependencies(k2term_${edge}_test k2term)
endforeach()
# The next run finding the device free is what an exclusive hold left behind would break, and
# root would not notice one; nor is root refused a device by its modes.
k2term_discover_tests(k2term_device_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120
  UID_DEPENDENT WaysOut/NextRun.* K2termOpenFailure.PermissionDenied*)
foreach(edge signal output)
  gtest_discover_tests(k2term_${edge}_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
endforeach()
target_compile_definitions(k2term_device_test PRIVATE
  K2TEST_FAIL_THREAD_LIB="$<TARGET_FILE:k2test_fail_thread_create>")
add_dependencies(k2term_device_test k2test_fail_thread_create)
if(NOT K2TERM_SANITIZE STREQUAL "")
  target_compile_definitions(k2term_device_test PRIVATE K2TEST_NO_PRELOAD=1)
endif()
target_compile_definitions(k2term_signal_test PRIVATE
  K2TEST_OVERFLOW_STACK_LIB="$<TARGET_FILE:k2test_overflow_stack>")
add_dependencies(k2term_signal_test k2test_overflow_stack)
if(NOT K2TERM_SANITIZE STREQUAL "")
  target_compile_definitions(k2term_signal_test PRIVATE K2TEST_NO_PRELOAD=1)
endif()
if(K2TERM_SANITIZE STREQUAL "address")
  # The sanitizer's own crash report ends the process its way, after k2term's crash handler.
  target_compile_definitions(k2term_signal_test PRIVATE K2TEST_SANITIZED=1)
elseif(K2TERM_SANITIZE STREQUAL "thread")
  # ThreadSanitizer takes the crash signals for its report before any handler of the program.
  target_compile_definitions(k2term_signal_test PRIVATE K2TEST_NO_CRASH_HANDLER=1)
endif()
# --trace at its edges: a FIFO with and without its reader, /dev/full, a file at its size limit,
# and the radio's replies at the line's pace.
add_executable(k2term_trace_test ${CMAKE_CURRENT_SOURCE_DIR}/trace_test.cpp)
target_link_libraries(k2term_trace_test PRIVATE k2rig GTest::gtest_main)
add_dependencies(k2term_trace_test k2term)
if(TARGET k2sim)
  add_dependencies(k2term_trace_test k2sim)
endif()
gtest_discover_tests(k2term_trace_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
