# The backup wizard's Start Now until the scheduler took the job, beside the
# bare hand-over, on a private machine root with the installed services.
add_executable(backup_start_bench ${CMAKE_CURRENT_SOURCE_DIR}/BackupStartBench.cpp)
target_include_directories(backup_start_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(backup_start_bench PRIVATE vaultdesk_backup_start keepline_road)
