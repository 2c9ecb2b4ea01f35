# The file lane.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/background_checkpoint.cc
  ${CMAKE_CURRENT_LIST_DIR}/config.cc
  ${CMAKE_CURRENT_LIST_DIR}/lane.cc
  ${CMAKE_CURRENT_LIST_DIR}/lane_socket.cc
  ${CMAKE_CURRENT_LIST_DIR}/receive_slots.cc
  ${CMAKE_CURRENT_LIST_DIR}/receiver.cc
  ${CMAKE_CURRENT_LIST_DIR}/records.cc
  ${CMAKE_CURRENT_LIST_DIR}/send_queue.cc
  ${CMAKE_CURRENT_LIST_DIR}/sender.cc
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cc
  ${CMAKE_CURRENT_LIST_DIR}/sha256_avx2.cc
  ${CMAKE_CURRENT_LIST_DIR}/sha256_x86.cc
  ${CMAKE_CURRENT_LIST_DIR}/storage.cc
  ${CMAKE_CURRENT_LIST_DIR}/socket_io.cc
  ${CMAKE_CURRENT_LIST_DIR}/transfers.cc
  ${CMAKE_CURRENT_LIST_DIR}/wire.cc
)
