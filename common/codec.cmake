# The block codecs of the backup sets: CRC-32, the LZ block codec and the AES
# cipher stream. The engines and the remote backup agent link them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

add_library(common_codec STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/Crc32.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LzCodec.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/AesStream.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/AesBlocks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DclCodec.cpp)
target_include_directories(common_codec PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(common_codec PUBLIC platform_core PkgConfig::CRYPTOPP)

if(KEEPLINE_TESTS)
  # zlib's crc32 is the independent reference for the CRC tests.
  find_package(ZLIB REQUIRED)
  keepline_test(NAME common_codec_tests
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/ByteCopyTests.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/CodecCrc32Tests.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/CodecLzTests.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/CodecLzEncoderTests.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/CodecLzDecoderTests.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/CodecAesTests.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/CodecAesBlockTests.cpp
    LIBS common_codec ZLIB::ZLIB keepline_testing
    LABELS common)
  # libstorm's implode and explode are the independent coder of the DCL tests.
  find_library(STORM_LIBRARY storm REQUIRED)
  keepline_test(NAME common_dcl_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/CodecDclTests.cpp
    LIBS common_codec ${STORM_LIBRARY}
    LABELS common)
endif()
