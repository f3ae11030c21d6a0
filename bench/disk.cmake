# The disk-layout routines against mkfs.fat and dd (bench/disk_layout.sh).
add_executable(disk_read_bench ${CMAKE_CURRENT_SOURCE_DIR}/DiskReadBench.cpp)
target_link_libraries(disk_read_bench PRIVATE imgcore_core)
