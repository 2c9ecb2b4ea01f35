# The file lane.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cc
  ${CMAKE_CURRENT_LIST_DIR}/storage.cc
  ${CMAKE_CURRENT_LIST_DIR}/socket_io.cc
  ${CMAKE_CURRENT_LIST_DIR}/wire.cc
)
