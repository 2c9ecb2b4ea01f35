# The ask client and the raw request and reply builders.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/client.cc
  ${CMAKE_CURRENT_LIST_DIR}/raw_builders.cc
)
