# Backend supervision: child processes (with the keeper on Linux), watchdog,
# process-tree kill. The Windows bodies are built by platform/win/CMakeLists.txt
# with the mingw-w64 cross compiler.
set(HALCYRA_SUPERVISOR_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(halcyra_supervisor STATIC
  ${HALCYRA_SUPERVISOR_DIR}/core/backend_supervisor.cpp
  ${HALCYRA_SUPERVISOR_DIR}/core/child_event_queue.cpp
  ${HALCYRA_SUPERVISOR_DIR}/core/child_process_text.cpp
  ${HALCYRA_SUPERVISOR_DIR}/core/ui_token.cpp
  ${HALCYRA_SUPERVISOR_DIR}/core/fatal_error.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/child_process_posix.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/keeper_protocol.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/os_error_text.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/os_random.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/process_keeper.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/process_table.cpp
)
target_include_directories(halcyra_supervisor PUBLIC ${HALCYRA_SUPERVISOR_DIR})
target_link_libraries(halcyra_supervisor PUBLIC Threads::Threads Boost::headers)

if(HALCYRA_TESTS)
  add_executable(halcyra_supervisor_unit_tests
    ${HALCYRA_SUPERVISOR_DIR}/core/child_process_text_test.cpp
    ${HALCYRA_SUPERVISOR_DIR}/core/backend_supervisor_test.cpp
    ${HALCYRA_SUPERVISOR_DIR}/core/child_process_test.cpp
    ${HALCYRA_SUPERVISOR_DIR}/platform/posix/keeper_protocol_test.cpp
  )
  target_compile_definitions(halcyra_supervisor_unit_tests PRIVATE
    HALCYRA_SUPERVISOR_FIXTURES="${HALCYRA_SUPERVISOR_DIR}/../tests/supervisor/fixtures")
  target_link_libraries(halcyra_supervisor_unit_tests PRIVATE halcyra_supervisor GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(halcyra_supervisor_unit_tests TEST_PREFIX "supervisor." PROPERTIES TIMEOUT 30)
endif()
