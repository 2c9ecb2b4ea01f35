# The stream lane.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pressure.cc
)
