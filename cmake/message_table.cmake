# zarvel_message_table(<target> <source.msg>)
# Compiles a message-table source (format: platform/tools/msgc/main.cpp) into <target>, an
# executable or shared object, so that the table can be read through the module's handle and
# from its file on disk. A header <stem>.h with the symbolic ids is generated next to it and put
# on the target's include path ( #include "<stem>.h" ).
function(zarvel_message_table target source)
  get_filename_component(_src ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(_stem ${source} NAME_WE)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/message_tables/${target})
  set(_unit ${_dir}/${_stem}_table.cpp)
  set(_header ${_dir}/${_stem}.h)
  file(MAKE_DIRECTORY ${_dir})
  add_custom_command(
    OUTPUT ${_unit} ${_header}
    COMMAND msgc ${_src} ${_unit} ${_header}
    DEPENDS msgc ${_src}
    COMMENT "Compiling message table ${source}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_unit} ${_header})
  target_include_directories(${target} PRIVATE ${_dir})
endfunction()

# zarvel_message_ids(<target> <source.msg>)
# Puts only the header <stem>.h with the symbolic ids of a message table on <target>'s include
# path, for code that uses the ids of a table another module carries.
function(zarvel_message_ids target source)
  get_filename_component(_src ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(_stem ${source} NAME_WE)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/message_ids/${target})
  set(_header ${_dir}/${_stem}.h)
  file(MAKE_DIRECTORY ${_dir})
  add_custom_command(
    OUTPUT ${_header}
    COMMAND msgc ${_src} ${_dir}/${_stem}_unused_table.cpp ${_header}
    DEPENDS msgc ${_src}
    COMMENT "Generating the message ids of ${source}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_header})
  target_include_directories(${target} PRIVATE ${_dir})
endfunction()
