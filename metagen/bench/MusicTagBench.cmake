# MusicTagBench <folder> [passes]: the music-tag library against TagLib's FileRef on tagged MP3,
# M4A and WMA files with cover art. TagLib is linked into this program only.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(QLN_BENCH_TAGLIB QUIET IMPORTED_TARGET taglib)
endif()
if(TARGET PkgConfig::QLN_BENCH_TAGLIB)
  add_executable(MusicTagBench ${CMAKE_CURRENT_LIST_DIR}/MusicTagBench.cpp)
  target_link_libraries(MusicTagBench PRIVATE metagen_core PkgConfig::QLN_BENCH_TAGLIB)
  target_compile_definitions(MusicTagBench PRIVATE QLN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(MusicTagBench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
