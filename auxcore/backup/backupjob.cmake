# The local file backup job: the runner and its group threads, set opening
# and completion, the per-file pipeline and the data sink.
add_library(auxcore_backupjob STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/BackupJobContext.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LocalDataSink.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/BackupFileData.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LocalBackupSet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LocalBackupJob.cpp)
target_include_directories(auxcore_backupjob PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(auxcore_backupjob PUBLIC
  auxcore_engine auxcore_walk auxcore_verify auxcore_streams auxcore_ftp auxcore_setreader auxcore_setformat
  auxcore_jobfile auxcore_mailshutdown auxcore_report auxcore_utils auxcore_catalog
  common_codec common_joblog common_datafolder common_session jobdef resources_auxcore
  platform_files platform_paths platform_identity platform_core)
