# The platform layer: portable headers here, one folder of variants per
# platform. Each build compiles exactly one variant of each.
list(APPEND TAVRIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_common.cc)
set(_port ${CMAKE_CURRENT_LIST_DIR})
if(TAVRIN_PLATFORM STREQUAL "linux")
  list(APPEND TAVRIN_SOURCES
    ${_port}/posix/pipe_lane.cc
    ${_port}/posix/pipe_wait.cc
    ${_port}/posix/socket.cc
    ${_port}/posix/random.cc
    ${_port}/posix/file.cc
    ${_port}/posix/file_send.cc
    ${_port}/posix/thread.cc
    ${_port}/linux/port.cc
    ${_port}/linux/pipe_write.cc
    ${_port}/linux/waiter_epoll.cc
    ${_port}/linux/lifecycle_log.cc)
elseif(TAVRIN_PLATFORM STREQUAL "macos")
  list(APPEND TAVRIN_SOURCES
    ${_port}/posix/pipe_lane.cc
    ${_port}/posix/pipe_wait.cc
    ${_port}/posix/socket.cc
    ${_port}/posix/random.cc
    ${_port}/posix/file.cc
    ${_port}/posix/file_send.cc
    ${_port}/posix/thread.cc
    ${_port}/macos/port.cc
    ${_port}/macos/waiter_kqueue.cc
    ${_port}/../runtime/lifecycle_log.cc
    ${PROJECT_SOURCE_DIR}/logger/logger.cc)
else()
  list(APPEND TAVRIN_SOURCES
    ${_port}/windows/pipe_lane.cc
    ${_port}/windows/pipe_wait.cc
    ${_port}/windows/socket.cc
    ${_port}/windows/random.cc
    ${_port}/windows/file.cc
    ${_port}/windows/file_send.cc
    ${_port}/windows/thread.cc
    ${_port}/windows/waiter.cc
    ${_port}/../runtime/lifecycle_log.cc
    ${PROJECT_SOURCE_DIR}/logger/logger.cc)
endif()
