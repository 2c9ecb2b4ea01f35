# What the file lane and the stream lane share: the id rule and the
# security record.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ids.cc
  ${CMAKE_CURRENT_LIST_DIR}/security.cc
)
