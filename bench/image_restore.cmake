# The image restore partition page beside `sfdisk -J` over 15 disk images
# of 24 partitions, and the image set panel over a 50-image chain through a
# stand-in engine library (alternating rounds in one run).
add_executable(image_restore_bench ${CMAKE_CURRENT_SOURCE_DIR}/ImageRestoreBench.cpp)
target_link_libraries(image_restore_bench PRIVATE vaultdesk_restore_image)
set_target_properties(image_restore_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_library(image_restore_bench_imgcore SHARED ${CMAKE_SOURCE_DIR}/vaultdesk/restore/image/tests/StubImgcore.cpp)
target_include_directories(image_restore_bench_imgcore PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(image_restore_bench_imgcore PROPERTIES OUTPUT_NAME Imgcore
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/image-restore-bench-imgcore)
add_dependencies(image_restore_bench image_restore_bench_imgcore)
