# The scheduler's job threads over a long series of "now" jobs: the memory
# the process keeps and how soon a job sent again starts.
add_executable(scheduler_series_bench ${CMAKE_CURRENT_SOURCE_DIR}/SchedulerSeriesBench.cpp)
target_include_directories(scheduler_series_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(scheduler_series_bench PRIVATE agendasvc_core common_datafolder)
# scheduler_burst.sh drives the real scheduler with the test programs'
# client and stand-ins (jobkick_send, platform_services_test_program,
# agendasvc_service_fake_auxcore); it builds no program of its own.
