# The end-to-end rig (the real programs on pseudo-terminals) and the tests built on it.

add_library(k2rig STATIC ${CMAKE_CURRENT_SOURCE_DIR}/rig.cpp)
target_include_directories(k2rig PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(k2rig PUBLIC k2term_flags Threads::Threads)
target_compile_definitions(k2rig PUBLIC K2TERM_BINARY="$<TARGET_FILE:k2term>")
if(TARGET k2sim)
  target_compile_definitions(k2rig PUBLIC K2SIM_BINARY="$<TARGET_FILE:k2sim>")
endif()
