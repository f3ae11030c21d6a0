# The agent side of remote_receive.sh: it records the test agent's LZ + AES
# transfer once and replays it to the backup service or to socat.
add_executable(remote_receive_bench ${CMAKE_CURRENT_SOURCE_DIR}/RemoteReceiveBench.cpp
  ${CMAKE_SOURCE_DIR}/auxcore/remote/tests/RemoteTestPeer.cpp)
target_include_directories(remote_receive_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(remote_receive_bench PRIVATE vaultsvc_core auxcore_streams common_remote common_codec)
if(TARGET Vaultsvc)
  add_dependencies(remote_receive_bench Vaultsvc Auxcore Imgcore)
endif()
