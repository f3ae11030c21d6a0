# The job manager: a category of 1,000 job files loaded, a parse pass over a
# 1 GiB report, and the processor time of 100 watched running jobs.
add_executable(jobs_bench ${CMAKE_CURRENT_SOURCE_DIR}/JobsBench.cpp)
target_include_directories(jobs_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(jobs_bench PRIVATE vaultdesk_jobs benchmark::benchmark)
