# What every test group shares: the programs under test, handed to each test through its
# environment (the C++ fixture and the JS modules in tests/harness read the same names),
# and the registration of the JS tests, which Vitest runs one file per CTest test.

# The backend with the in-process test phone and its /test/loopback routes (built with the tests).
set(HALCYRA_BACKEND_LOOPBACK_BIN $<TARGET_FILE:halcyra-backend-loopback>)
set(HALCYRA_BACKEND_LOOPBACK_TARGET halcyra-backend-loopback)

set(HALCYRA_TEST_PROGRAMS
  "HALCYRA_BACKEND_BIN=$<TARGET_FILE:halcyra-backend>"
  "HALCYRA_BACKEND_LOOPBACK_BIN=${HALCYRA_BACKEND_LOOPBACK_BIN}"
  "HALCYRA_PHONE_BIN=$<TARGET_FILE:halcyra-phone>"
  "HALCYRA_HOST_BIN=$<TARGET_FILE:halcyra>"
  "HALCYRA_UI_DIST=${HALCYRA_UI_DIST}"
)

# The page's own Vitest, never one fetched on the fly.
set(HALCYRA_VITEST ${PROJECT_SOURCE_DIR}/ui/node_modules/.bin/vitest)

# halcyra_js_test(<name> <test file>
#                 TIMEOUT <seconds>
#                 [PAGE_PORT]                 the test's backend is on 127.0.0.1:8765
#                 [FILTER <regex>]            only the tests whose full name matches
#                 [ENVIRONMENT <VAR=value>...])
function(halcyra_js_test name file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "PAGE_PORT" "TIMEOUT;FILTER" "ENVIRONMENT")
  set(command ${HALCYRA_VITEST} run --config ${PROJECT_SOURCE_DIR}/tests/vitest.config.mjs)
  if(arg_FILTER)
    list(APPEND command --testNamePattern ${arg_FILTER})
  endif()
  add_test(NAME ${name} COMMAND ${command} ${file} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set(env ${HALCYRA_TEST_PROGRAMS} HALCYRA_TEST_OUTPUT_DIR=${CMAKE_CURRENT_BINARY_DIR} NO_COLOR=1
      ${arg_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "${env}")
  if(arg_PAGE_PORT)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK port8765)
  endif()
endfunction()
