# Schema glue, envelopes, deadletters and control parsing.
list(APPEND TAVRIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/proto_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/envelope.cc
  ${CMAKE_CURRENT_LIST_DIR}/deadletter.cc
  ${CMAKE_CURRENT_LIST_DIR}/control_parse.cc
)
