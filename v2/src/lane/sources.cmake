# What the file lane and the stream lane share: the id rule, the
# security record and the poller at the listener's door.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ids.cc
  ${CMAKE_CURRENT_LIST_DIR}/poller.cc
  ${CMAKE_CURRENT_LIST_DIR}/security.cc
)
