# The stream lane.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pressure.cc
  ${CMAKE_CURRENT_LIST_DIR}/wire.cc
  ${CMAKE_CURRENT_LIST_DIR}/socket.cc
  ${CMAKE_CURRENT_LIST_DIR}/control_reader.cc
  ${CMAKE_CURRENT_LIST_DIR}/receive_buffer.cc
  ${CMAKE_CURRENT_LIST_DIR}/lane.cc
  ${CMAKE_CURRENT_LIST_DIR}/sessions.cc
  ${CMAKE_CURRENT_LIST_DIR}/publisher.cc
  ${CMAKE_CURRENT_LIST_DIR}/subscriber.cc
)
