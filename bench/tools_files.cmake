# The file search dialog's search: 100,000 document nodes searched by name.
add_executable(tools_files_bench ${CMAKE_CURRENT_SOURCE_DIR}/FileSearchBench.cpp)
target_link_libraries(tools_files_bench PRIVATE vaultdesk_tools_files benchmark::benchmark)
set_target_properties(tools_files_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
