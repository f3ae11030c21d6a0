# The restore of older (version-4) sets against tar -xzf: the writer of such
# a set from the benchmark's tree (v4_restore_vs_tar.sh runs it and the
# restore through KeeplineBenchDriver).
find_package(Threads REQUIRED)
add_executable(v4_set_writer ${CMAKE_CURRENT_SOURCE_DIR}/V4SetWriter.cpp)
target_include_directories(v4_set_writer PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(v4_set_writer PRIVATE auxcore_setformat common_codec Threads::Threads)
