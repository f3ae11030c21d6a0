# libDiskio32 against dd (bench/diskio32_vs_dd.sh).
add_executable(diskio32_bench ${CMAKE_CURRENT_SOURCE_DIR}/Diskio32Bench.cpp)
target_link_libraries(diskio32_bench PRIVATE Diskio32)
