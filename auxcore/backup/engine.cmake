# The engine object and the frame of the library's exports, and the answers
# of the jobs that are not built yet (EngineJobsPending.cpp).
add_library(auxcore_engine STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/BackupSetEngine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/EngineFrame.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/EngineJobsPending.cpp)
target_include_directories(auxcore_engine PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(auxcore_engine PUBLIC
  auxcore_catalog auxcore_setformat auxcore_setreader auxcore_statechannel auxcore_utils
  common_joblog common_datafolder jobdef resources_auxcore platform_core platform_files platform_streams)
