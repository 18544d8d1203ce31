# The end-to-end rig (the real programs on pseudo-terminals) and the tests built on it.

add_library(k2rig STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/radio_line.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/k2term_process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/terminal_settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rig_io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pty.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tmux_session.cpp)
target_include_directories(k2rig PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(k2rig PUBLIC k2term_base)
target_compile_definitions(k2rig PUBLIC K2TERM_BINARY="$<TARGET_FILE:k2term>")
if(TARGET k2sim)
  target_compile_definitions(k2rig PUBLIC K2SIM_BINARY="$<TARGET_FILE:k2sim>")
endif()

# The program again, with its built-in port moved into the build tree, so the no-argument path
# can be run against a rig pty instead of a real /dev/ttyS0.
set(K2RIG_FIXED_PORT ${CMAKE_BINARY_DIR}/fixed-serial-port)
add_executable(k2term_fixed_port
  ${PROJECT_SOURCE_DIR}/src/main.cpp ${PROJECT_SOURCE_DIR}/src/command_line.cpp
  ${K2TERM_CORE_SOURCES})
target_include_directories(k2term_fixed_port PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(k2term_fixed_port PRIVATE
  K2TERM_SERIAL_PORT="${K2RIG_FIXED_PORT}"
  K2TERM_VERSION="${PROJECT_VERSION}")
target_link_libraries(k2term_fixed_port PRIVATE k2term_net k2term_cw k2term_service k2term_flags
                      Threads::Threads)

# Makes the Nth pthread_create fail, preloaded into the program.
add_library(k2test_fail_thread_create MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fail_thread_create.cpp)
target_link_libraries(k2test_fail_thread_create PRIVATE k2term_flags ${CMAKE_DL_LIBS})
# Makes the thread that reads the keys overflow its stack on a Ctrl-A, preloaded into the program.
add_library(k2test_overflow_stack MODULE ${CMAKE_CURRENT_SOURCE_DIR}/overflow_stack.cpp)
target_link_libraries(k2test_overflow_stack PRIVATE k2term_flags ${CMAKE_DL_LIBS})
# The recursion is the point: no optimiser may turn it into a loop.
target_compile_options(k2test_overflow_stack PRIVATE -O0 -Wno-infinite-recursion)
# Makes the first N set-ups of the serial line fail, preloaded into the program.
add_library(k2test_fail_line_setup MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fail_line_setup.cpp)
target_link_libraries(k2test_fail_line_setup PRIVATE k2term_flags ${CMAKE_DL_LIBS})

add_executable(k2term_startup_test ${CMAKE_CURRENT_SOURCE_DIR}/startup_test.cpp)
target_link_libraries(k2term_startup_test PRIVATE k2rig GTest::gtest_main)
target_compile_definitions(k2term_startup_test PRIVATE
  K2TERM_EXPECTED_VERSION="${PROJECT_VERSION}"
  K2TERM_FIXED_PORT_BINARY="$<TARGET_FILE:k2term_fixed_port>"
  K2TERM_FIXED_PORT="${K2RIG_FIXED_PORT}"
  K2TEST_FAIL_THREAD_LIB="$<TARGET_FILE:k2test_fail_thread_create>"
  K2TEST_FAIL_LINE_SETUP_LIB="$<TARGET_FILE:k2test_fail_line_setup>")
# A sanitizer runtime defines pthread_create in the executable itself, so preloading cannot
# interpose it there.
if(NOT K2TERM_SANITIZE STREQUAL "")
  target_compile_definitions(k2term_startup_test PRIVATE K2TEST_NO_PRELOAD=1)
endif()
add_dependencies(k2term_startup_test k2term k2term_fixed_port k2test_fail_thread_create
                 k2test_fail_line_setup)
if(TARGET k2sim)
  add_dependencies(k2term_startup_test k2sim)
endif()
# Root opens a device in exclusive use, and one whose mode forbids it.
k2term_discover_tests(k2term_startup_test DISCOVERY_MODE PRE_TEST UID_DEPENDENT
  K2termStartup.SetsUpLineAndKeyboardThenSendsTheStartupCommandsFirst
  K2termStartup.ReportsWhyTheLineCannotBeOpenedAndTouchesNothing)
