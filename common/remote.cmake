# The messages and socket routines of a remote transfer connection, shared
# by the backup service, the file engine and the remote backup agent.
add_library(common_remote STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/RemoteTransfer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/RemoteSocket.cpp)
set_target_properties(common_remote PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(common_remote PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(common_remote PUBLIC platform_core)

keepline_test(NAME common_remote_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/RemoteTransferTests.cpp
  LIBS common_remote keepline_testing
  LABELS remote-transfer)
