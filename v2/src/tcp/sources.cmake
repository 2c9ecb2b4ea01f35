# The TCP transport between runtimes.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/frame.cc
  ${CMAKE_CURRENT_LIST_DIR}/security.cc
  ${CMAKE_CURRENT_LIST_DIR}/provider.cc
  ${CMAKE_CURRENT_LIST_DIR}/submit.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_engine.cc
  ${CMAKE_CURRENT_LIST_DIR}/pool.cc
)
