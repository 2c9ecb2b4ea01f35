# Foundations and the host channel.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/abi.cc
  ${CMAKE_CURRENT_LIST_DIR}/alloc.cc
  ${CMAKE_CURRENT_LIST_DIR}/names.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame.cc
  ${CMAKE_CURRENT_LIST_DIR}/outbound_lane.cc
  ${CMAKE_CURRENT_LIST_DIR}/host_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/waiter.cc
  ${CMAKE_CURRENT_LIST_DIR}/spin.cc
)
