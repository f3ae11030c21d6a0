# The driver that runs the file engine's backup and restore jobs for
# backup_vs_peers.sh. It sits beside libAuxcore.so, which it loads by path.
add_executable(KeeplineBenchDriver ${CMAKE_CURRENT_SOURCE_DIR}/KeeplineBenchDriver.cpp)
target_include_directories(KeeplineBenchDriver PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(KeeplineBenchDriver PRIVATE jobdef common_datafolder platform_paths ${CMAKE_DL_LIBS})
if(TARGET Auxcore)
  add_dependencies(KeeplineBenchDriver Auxcore)
endif()
if(TARGET Imgcore)
  add_dependencies(KeeplineBenchDriver Imgcore)
endif()
if(TARGET Migrate)
  add_dependencies(KeeplineBenchDriver Migrate)
endif()

# The scripted prompt program that answers a disc job's questions from the
# simulated drive's queue; the driver's disc-backup runs it as "Promptbox".
add_executable(KeeplineBenchPromptbox ${CMAKE_SOURCE_DIR}/auxcore/disc/tests/DiscFakePromptbox.cpp)
target_include_directories(KeeplineBenchPromptbox PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(KeeplineBenchPromptbox PRIVATE platform_optical platform_ipc platform_core)
target_link_libraries(KeeplineBenchDriver PRIVATE platform_optical)
add_dependencies(KeeplineBenchDriver KeeplineBenchPromptbox)
