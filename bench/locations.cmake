# The client of locations.sh: an FTP folder listed through the shared FTP
# client, and a folder of many sub-folders opened in the local destination
# tree.
add_executable(locations_bench ${CMAKE_CURRENT_SOURCE_DIR}/LocationsBench.cpp)
target_link_libraries(locations_bench PRIVATE vaultdesk_location_trees platform_inet)
set_target_properties(locations_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
