# The image source page's disk scan beside `sfdisk -J` over 15 disk images
# of 24 partitions (alternating rounds in one run).
add_executable(image_source_bench ${CMAKE_CURRENT_SOURCE_DIR}/ImageSourceBench.cpp)
target_link_libraries(image_source_bench PRIVATE vaultdesk_backup_image)
set_target_properties(image_source_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
