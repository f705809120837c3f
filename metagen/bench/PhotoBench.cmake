# PhotoBench <folder> [files]: GetMetadata kind 2 against exiftool on camera-sized JPEGs.
add_executable(PhotoBench ${CMAKE_CURRENT_LIST_DIR}/PhotoBench.cpp)
target_link_libraries(PhotoBench PRIVATE metagen_core)
set_target_properties(PhotoBench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
