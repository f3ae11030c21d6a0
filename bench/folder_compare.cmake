# The folder compare of the utilities page, timed by folder_compare_vs_diff.sh.
add_executable(folder_compare_bench ${CMAKE_CURRENT_SOURCE_DIR}/FolderCompareBench.cpp)
target_link_libraries(folder_compare_bench PRIVATE vaultdesk_tools)
set_target_properties(folder_compare_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(folder_compare_bench Dirdiff)
