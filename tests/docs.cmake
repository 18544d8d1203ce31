# The documents against the program: the manual page's and the README's key tables must say
# what key_help() says, and the manual pages must render without a warning.

# The documents' text as a reader sees it, for both tests below.
add_library(k2term_doc_text STATIC ${CMAKE_CURRENT_SOURCE_DIR}/doc_text.cpp)
target_link_libraries(k2term_doc_text PRIVATE k2term_flags)

add_executable(k2term_docs_test ${CMAKE_CURRENT_SOURCE_DIR}/docs_test.cpp)
target_link_libraries(k2term_docs_test PRIVATE k2term_core k2term_cw k2term_doc_text
                      GTest::gtest_main)
add_dependencies(k2term_docs_test k2term)
target_compile_definitions(k2term_docs_test PRIVATE
  K2TERM_BINARY="$<TARGET_FILE:k2term>"
  K2TERM_MAN_PAGE="${PROJECT_SOURCE_DIR}/man/k2term.1"
  K2TERM_README="${PROJECT_SOURCE_DIR}/README.md")
gtest_discover_tests(k2term_docs_test TEST_PREFIX docs.)

# groff's own checks (-ww: every warning) and man-db's rendering at 80 columns, which
# reports what groff says about lines it cannot fit. Any message at all fails the test.
find_program(K2TERM_GROFF groff)
find_program(K2TERM_MAN man)
if(K2TERM_GROFF AND K2TERM_MAN)
  foreach(page k2term.1 k2sim.1)
    set(path ${PROJECT_SOURCE_DIR}/man/${page})
    if(NOT EXISTS ${path})
      continue()
    endif()
    add_test(NAME docs.${page}_renders_cleanly
      COMMAND sh -c [[
        out=$("$1" -man -ww -z "$3" 2>&1; MANWIDTH=80 "$2" -l "$3" 2>&1 >/dev/null)
        if [ -n "$out" ]; then printf '%s\n' "$out"; exit 1; fi
        [ -n "$(MANWIDTH=80 "$2" -l "$3" 2>/dev/null)" ] || { echo "$3 renders empty"; exit 1; }
      ]] sh ${K2TERM_GROFF} ${K2TERM_MAN} ${path})
  endforeach()
endif()

# Every shell and rigctl command the README, docs/ and the manual pages show, run as printed
# against the simulated K2. The tests enter a network of their own where the system allows, so
# the documents' own ports are theirs; where it does not they take the machine's, one test at a
# time. How they get a network differs between root and an ordinary user.
if(TARGET k2sim_core)
  add_executable(k2term_docs_examples_test
    ${CMAKE_CURRENT_SOURCE_DIR}/docs_examples_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/network_rig.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/hamlib_tool.cpp)
  target_link_libraries(k2term_docs_examples_test PRIVATE k2term_doc_text k2rig k2sim_core
                        GTest::gtest)
  add_dependencies(k2term_docs_examples_test k2term k2sim)
  target_compile_definitions(k2term_docs_examples_test PRIVATE
    K2TERM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    K2TERM_VERSION_TEXT="${PROJECT_VERSION}")
  if(NOT K2TERM_SANITIZE STREQUAL "")
    target_compile_definitions(k2term_docs_examples_test PRIVATE K2TEST_SANITIZED=1)
  endif()
  k2term_discover_tests(k2term_docs_examples_test TEST_PREFIX docs. DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 900 RESOURCE_LOCK k2term_documented_ports
    UID_DEPENDENT DocExamples.RigctlCommandsAnswerOrReachTheRadioAsPrinted
                  DocExamples.K2simAndK2termRunAsPrinted)
endif()
