# The block codecs against zlib, lz4 and raw Crypto++ AES.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
add_executable(codec_bench ${CMAKE_CURRENT_SOURCE_DIR}/CodecBench.cpp)
target_link_libraries(codec_bench PRIVATE common_codec ZLIB::ZLIB PkgConfig::LZ4 benchmark::benchmark)
