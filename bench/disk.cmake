# The disk-layout routines against mkfs.fat and dd (bench/disk_layout.sh).
add_executable(disk_read_bench ${CMAKE_CURRENT_SOURCE_DIR}/DiskReadBench.cpp)
target_link_libraries(disk_read_bench PRIVATE imgcore_core)

# The whole-disk data walks against partclone (bench/fs_walk.sh).
add_executable(fs_walk_bench ${CMAKE_CURRENT_SOURCE_DIR}/FsWalkBench.cpp)
target_link_libraries(fs_walk_bench PRIVATE imgcore_core)

# The whole-disk job against partclone, gzip, pigz and fsarchiver
# (bench/wholedisk_vs_peers.sh).
add_executable(wholedisk_bench ${CMAKE_CURRENT_SOURCE_DIR}/WholeDiskBench.cpp)
target_link_libraries(wholedisk_bench PRIVATE imgcore_core)
