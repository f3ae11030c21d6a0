# The file-node library: a tree built from disk, stored and loaded, beside
# find over the same tree; and the path-table order of 10,000 folders.
add_executable(node_bench ${CMAKE_CURRENT_SOURCE_DIR}/NodeBench.cpp)
target_link_libraries(node_bench PRIVATE filenode)
target_include_directories(node_bench PRIVATE ${CMAKE_SOURCE_DIR})
