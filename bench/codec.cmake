# The block codecs against zlib, lz4 and raw Crypto++ AES.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
add_executable(codec_bench ${CMAKE_CURRENT_SOURCE_DIR}/CodecBench.cpp)
target_link_libraries(codec_bench PRIVATE common_codec ZLIB::ZLIB PkgConfig::LZ4 benchmark::benchmark)

# The DCL codec against libstorm's implode and explode.
find_library(STORM_LIBRARY storm REQUIRED)
add_executable(dcl_bench ${CMAKE_CURRENT_SOURCE_DIR}/DclBench.cpp)
target_link_libraries(dcl_bench PRIVATE common_codec ${STORM_LIBRARY} benchmark::benchmark)
