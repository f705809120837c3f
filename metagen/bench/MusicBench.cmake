# MusicBench <folder> [files per format]: GetMetadata kind 1 against TagLib on MP3, M4A and WAV files.
find_library(MUSICBENCH_TAGLIB tag)
if(MUSICBENCH_TAGLIB)
  add_executable(MusicBench ${CMAKE_CURRENT_LIST_DIR}/MusicBench.cpp)
  target_link_libraries(MusicBench PRIVATE metagen_core ${MUSICBENCH_TAGLIB})
  set_target_properties(MusicBench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
else()
  message(STATUS "TagLib not found: MusicBench is not built")
endif()
