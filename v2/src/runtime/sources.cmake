# The runtime core and its administration.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cc
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipe_threads.cc
  ${CMAKE_CURRENT_LIST_DIR}/emit.cc
  ${CMAKE_CURRENT_LIST_DIR}/processor.cc
  ${CMAKE_CURRENT_LIST_DIR}/queues.cc
  ${CMAKE_CURRENT_LIST_DIR}/stage.cc
  ${CMAKE_CURRENT_LIST_DIR}/inbound.cc
  ${CMAKE_CURRENT_LIST_DIR}/remote.cc
  ${CMAKE_CURRENT_LIST_DIR}/reply_registry.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_requests.cc
  ${CMAKE_CURRENT_LIST_DIR}/route_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/control.cc
  ${CMAKE_CURRENT_LIST_DIR}/network.cc
  ${CMAKE_CURRENT_LIST_DIR}/tcp_options.cc
  ${CMAKE_CURRENT_LIST_DIR}/auth.cc
  ${CMAKE_CURRENT_LIST_DIR}/event_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/stats.cc
  ${CMAKE_CURRENT_LIST_DIR}/topology.cc
  ${CMAKE_CURRENT_LIST_DIR}/info.cc
  ${CMAKE_CURRENT_LIST_DIR}/dubbing_registry.cc
)
