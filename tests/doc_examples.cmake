# The connector contract (docs/runtime/runtime-connector-contract.md) cannot
# drift from the code: at configure time its fenced blocks are extracted,
# and then
# - every `c` block is a C99 translation unit compiled with every warning as
#   an error against the public header and linked against the shared
#   library; a block that defines main is also run as a test;
# - every `proto <path>` block must equal the schema file at <path>;
# - every `json route-snapshot` block must be a route snapshot that a runtime
#   accepts.
set(TAVRIN_DOC ${PROJECT_SOURCE_DIR}/docs/runtime/runtime-connector-contract.md)
set(TAVRIN_DOC_OUT ${CMAKE_CURRENT_BINARY_DIR}/doc_examples)
set(TAVRIN_DOC_EXTRACT ${CMAKE_CURRENT_BINARY_DIR}/doc_examples_extracted)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVRIN_DOC} ${CMAKE_CURRENT_SOURCE_DIR}/extract_doc_blocks.awk)

find_program(TAVRIN_AWK awk REQUIRED)
file(REMOVE_RECURSE ${TAVRIN_DOC_EXTRACT})
file(MAKE_DIRECTORY ${TAVRIN_DOC_EXTRACT} ${TAVRIN_DOC_OUT})
execute_process(
  COMMAND ${TAVRIN_AWK} -v out=${TAVRIN_DOC_EXTRACT} -v source=${TAVRIN_DOC}
          -f ${CMAKE_CURRENT_SOURCE_DIR}/extract_doc_blocks.awk ${TAVRIN_DOC}
  RESULT_VARIABLE extract_result)
if(NOT extract_result EQUAL 0)
  message(FATAL_ERROR "cannot extract the code blocks of ${TAVRIN_DOC}")
endif()

add_executable(doc_json_check doc_json_check.cc)
target_link_libraries(doc_json_check PRIVATE tavrin_v2_internal)
target_compile_options(doc_json_check PRIVATE ${TAVRIN_WARNINGS})

set(proto_files_seen)
file(STRINGS ${TAVRIN_DOC_EXTRACT}/manifest.txt blocks)
foreach(block ${blocks})
  separate_arguments(fields UNIX_COMMAND "${block}")
  list(GET fields 0 file)
  # Unchanged blocks keep their time stamps, so a new configure rebuilds
  # only what changed.
  file(COPY_FILE ${TAVRIN_DOC_EXTRACT}/${file} ${TAVRIN_DOC_OUT}/${file} ONLY_IF_DIFFERENT)
  list(GET fields 1 language)
  list(GET fields 2 tag)
  list(GET fields 3 has_main)
  get_filename_component(stem ${file} NAME_WE)
  string(REGEX REPLACE "^block_" "" number ${stem})
  set(name doc_${language}_${number})
  if(language STREQUAL "c")
    if(NOT tag MATCHES "^(-|file-lane|stream-lane)$")
      message(SEND_ERROR "${TAVRIN_DOC}: unknown C block tag '${tag}'")
      continue()
    endif()
    if(has_main)
      add_executable(${name} ${TAVRIN_DOC_OUT}/${file})
      add_test(NAME ${name} COMMAND ${name})
      # Examples that write files do so in their own folder.
      file(MAKE_DIRECTORY ${TAVRIN_DOC_OUT}/${stem}.run)
      set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${TAVRIN_DOC_OUT}/${stem}.run TIMEOUT 60)
    else()
      add_library(${name} OBJECT ${TAVRIN_DOC_OUT}/${file})
    endif()
    set_target_properties(${name} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    target_compile_options(${name} PRIVATE -Wall -Wextra -pedantic -Werror)
    target_link_libraries(${name} PRIVATE tavrin_runtime_v2)
  elseif(language STREQUAL "proto")
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E compare_files ${TAVRIN_DOC_OUT}/${file}
                                  ${PROJECT_SOURCE_DIR}/${tag})
    list(APPEND proto_files_seen ${tag})
  elseif(language STREQUAL "json" AND tag STREQUAL "route-snapshot")
    add_test(NAME ${name} COMMAND doc_json_check ${TAVRIN_DOC_OUT}/${file})
  endif()
endforeach()

foreach(proto ${TAVRIN_PROTO_FILES})
  if(NOT proto IN_LIST proto_files_seen)
    message(SEND_ERROR "${TAVRIN_DOC} does not show the schema file ${proto}")
  endif()
endforeach()
