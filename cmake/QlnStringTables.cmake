# String tables: one UTF-8 file per language (<tag>.txt: "<id><TAB><text>" lines) compiled into a
# C++ table at build time by a small host program, so that the programs read no file at run time.

if(NOT TARGET QlnStringTableCompiler)
  add_executable(QlnStringTableCompiler ${CMAKE_CURRENT_LIST_DIR}/tools/QlnStringTableCompiler.cpp)
  set_target_properties(QlnStringTableCompiler PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
endif()

# qln_add_string_tables(<target> <folder> <symbol>)
# Compiles every <folder>/*.txt into <symbol>.cpp, declared by <symbol>.h (in the calling folder's
# build folder, on <target>'s include path) as `extern const XpStringTable <symbol>`. The build stops
# with the file and line of a malformed line or an unknown escape, and runs again when a file changes
# (a file added or removed is seen at the next configure).
function(qln_add_string_tables target folder symbol)
  file(GLOB files CONFIGURE_DEPENDS ${folder}/*.txt)
  list(SORT files)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.h)
  add_custom_command(
    OUTPUT ${source} ${header}
    COMMAND QlnStringTableCompiler ${symbol} ${source} ${header} ${files}
    DEPENDS QlnStringTableCompiler ${files}
    COMMENT "Compiling the string tables of ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
