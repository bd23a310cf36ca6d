# Backend supervision: child processes (with the keeper on Linux), watchdog,
# process-tree kill. The Windows bodies are built by platform/win/CMakeLists.txt
# with the mingw-w64 cross compiler.
set(HALCYRA_SUPERVISOR_DIR ${CMAKE_CURRENT_LIST_DIR})

# What the host and its keeper both speak.
add_library(halcyra_keeper_protocol STATIC
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/keeper_protocol.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/os_error_text.cpp
)
target_include_directories(halcyra_keeper_protocol PUBLIC ${HALCYRA_SUPERVISOR_DIR})

# The keeper: a program of its own beside the host, linking no toolkit, so the
# host's tree pays little for it.
add_executable(halcyra-keeper
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/keeper_main.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/keeper.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/process_table.cpp
)
target_link_libraries(halcyra-keeper PRIVATE halcyra_keeper_protocol)
add_library(halcyra_supervisor STATIC
  ${HALCYRA_SUPERVISOR_DIR}/core/backend_supervisor.cpp
  ${HALCYRA_SUPERVISOR_DIR}/core/child_event_queue.cpp
  ${HALCYRA_SUPERVISOR_DIR}/core/child_process_text.cpp
  ${HALCYRA_SUPERVISOR_DIR}/core/ui_token.cpp
  ${HALCYRA_SUPERVISOR_DIR}/core/fatal_error.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/child_process_posix.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/os_random.cpp
  ${HALCYRA_SUPERVISOR_DIR}/platform/posix/process_keeper.cpp
)
target_include_directories(halcyra_supervisor PUBLIC ${HALCYRA_SUPERVISOR_DIR})
target_link_libraries(halcyra_supervisor PUBLIC Threads::Threads Boost::headers
                                                halcyra_keeper_protocol)
# Every program that supervises children needs the keeper beside it.
add_dependencies(halcyra_supervisor halcyra-keeper)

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
