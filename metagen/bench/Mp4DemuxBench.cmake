# Mp4DemuxBench: our demuxer's probe of MP4 files beside libavformat's, files per second.
# libavformat is linked into this program only.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(MP4DEMUX_BENCH_AV QUIET IMPORTED_TARGET libavformat libavcodec libavutil)
endif()
if(TARGET metagen_core AND TARGET PkgConfig::MP4DEMUX_BENCH_AV)
  add_executable(Mp4DemuxBench ${CMAKE_CURRENT_LIST_DIR}/Mp4DemuxBench.cpp)
  target_link_libraries(Mp4DemuxBench PRIVATE metagen_core PkgConfig::MP4DEMUX_BENCH_AV)
  set_target_properties(Mp4DemuxBench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
