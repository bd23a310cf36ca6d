# Backend supervision: child processes, watchdog, process-tree kill.
add_library(halcyra_supervisor STATIC
  core/backend_supervisor.cpp
)
target_include_directories(halcyra_supervisor PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(halcyra_supervisor PUBLIC Threads::Threads Boost::headers)
