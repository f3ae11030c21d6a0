# The FTP destination: the folder rule of the server paths, streamed volume
# files and the set descriptor over the shared FTP client (platform/inet:
# one libcurl control connection per run).
add_library(auxcore_ftp STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/FtpDestination.cpp)
target_include_directories(auxcore_ftp PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(auxcore_ftp
  PUBLIC platform_inet platform_core platform_files auxcore_setformat auxcore_report common_joblog jobdef
         resources_auxcore)

keepline_test(NAME auxcore_ftp_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/FtpTests.cpp
  LIBS auxcore_ftp keepline_testing
  LABELS ftp-faults)
if(TARGET auxcore_ftp_tests)
  target_compile_definitions(auxcore_ftp_tests PRIVATE
    FTP_TEST_SERVER="${CMAKE_SOURCE_DIR}/testing/FtpTestServer.py")
endif()
