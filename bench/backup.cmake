# The driver that runs the file engine's backup and restore jobs for
# backup_vs_peers.sh. It sits beside libAuxcore.so, which it loads by path.
add_executable(KeeplineBenchDriver ${CMAKE_CURRENT_SOURCE_DIR}/KeeplineBenchDriver.cpp)
target_include_directories(KeeplineBenchDriver PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(KeeplineBenchDriver PRIVATE jobdef common_datafolder platform_paths ${CMAKE_DL_LIBS})
if(TARGET Auxcore)
  add_dependencies(KeeplineBenchDriver Auxcore)
endif()
