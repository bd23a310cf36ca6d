# Backend supervision: child processes, watchdog, process-tree kill.
# The Windows bodies in platform/win are kept for a Windows build and not built here.
set(HALCYRA_SUPERVISOR_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(halcyra_supervisor STATIC
  ${HALCYRA_SUPERVISOR_DIR}/core/backend_supervisor.cpp
  ${HALCYRA_SUPERVISOR_DIR}/core/child_process_text.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/child_process_posix.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/tree_kill_posix.cpp
)
target_include_directories(halcyra_supervisor PUBLIC ${HALCYRA_SUPERVISOR_DIR})
target_link_libraries(halcyra_supervisor PUBLIC Threads::Threads Boost::headers)

if(HALCYRA_TESTS)
  add_executable(halcyra_supervisor_unit_tests
    ${HALCYRA_SUPERVISOR_DIR}/core/child_process_text_test.cpp
    ${HALCYRA_SUPERVISOR_DIR}/core/backend_supervisor_test.cpp
    ${HALCYRA_SUPERVISOR_DIR}/core/child_process_test.cpp
  )
  target_compile_definitions(halcyra_supervisor_unit_tests PRIVATE
    HALCYRA_SUPERVISOR_FIXTURES="${HALCYRA_SUPERVISOR_DIR}/../tests/supervisor/fixtures")
  target_link_libraries(halcyra_supervisor_unit_tests PRIVATE halcyra_supervisor GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(halcyra_supervisor_unit_tests TEST_PREFIX "supervisor." PROPERTIES TIMEOUT 30)
endif()
