# VideoBench <folder | listing> [--runs N] [--crowd N [--names short|camera|long]]: GetMetadata
# kind 3 beside libavformat's probe of the same videos, interleaved runs, files per second and page
# faults per file; with --crowd, beside a folder of 100 too. libavformat is linked into this program only.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(VIDEO_BENCH_AV QUIET IMPORTED_TARGET libavformat libavutil)
endif()
if(TARGET metagen_core AND TARGET PkgConfig::VIDEO_BENCH_AV)
  add_executable(VideoBench ${CMAKE_CURRENT_LIST_DIR}/VideoBench.cpp)
  target_link_libraries(VideoBench PRIVATE metagen_core PkgConfig::VIDEO_BENCH_AV)
  target_compile_definitions(VideoBench PRIVATE QLN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(VideoBench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
