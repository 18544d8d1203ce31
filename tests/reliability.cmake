# Reliability: the line going away and coming back, one program per radio, and the long run
# against the simulated radio. Each is its own executable, so ctest -j runs the soak beside the
# rest instead of after it.

add_executable(k2term_reliability_test ${CMAKE_CURRENT_SOURCE_DIR}/reliability_test.cpp)
target_link_libraries(k2term_reliability_test PRIVATE k2rig GTest::gtest_main)
add_dependencies(k2term_reliability_test k2term)
# A return waits out the program's one-second retry, twice per run; a sanitizer slows the rest.
# Root's second k2term gets past the exclusive hold and is stopped only by the lock.
k2term_discover_tests(k2term_reliability_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120
  UID_DEPENDENT K2termOneProgramPerRadio.*)

if(TARGET k2sim_core)
  add_executable(k2term_soak_test ${CMAKE_CURRENT_SOURCE_DIR}/soak_test.cpp)
  target_link_libraries(k2term_soak_test PRIVATE k2rig k2sim_core GTest::gtest_main)
  add_dependencies(k2term_soak_test k2term)
  # About a minute of traffic (K2TEST_SOAK_SECONDS), then the draining and the checks, under
  # ThreadSanitizer too. The longest test, so ctest -j starts it first.
  gtest_discover_tests(k2term_soak_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 COST 60)
endif()
