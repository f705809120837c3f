# MusicBench <folder> [--runs N]: GetMetadata kind 1 against TagLib (tag and audio properties) on the
# folder's MP3 and M4A files, interleaved runs. TagLib is linked into this program only.
find_library(MUSICBENCH_TAGLIB tag)
if(MUSICBENCH_TAGLIB)
  add_executable(MusicBench ${CMAKE_CURRENT_LIST_DIR}/MusicBench.cpp)
  target_link_libraries(MusicBench PRIVATE metagen_core ${MUSICBENCH_TAGLIB})
  target_compile_definitions(MusicBench PRIVATE QLN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(MusicBench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
else()
  message(STATUS "TagLib not found: MusicBench is not built")
endif()
