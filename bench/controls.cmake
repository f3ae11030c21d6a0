# The tri-state selection: propagation, collecting and applying paths over
# the fake namespace, and a large folder of the disk shown in the list
# beside find(1) in the same run (interleaved repetitions).
add_executable(TriStateBench ${CMAKE_CURRENT_SOURCE_DIR}/TriStateBench.cpp)
target_link_libraries(TriStateBench PRIVATE vaultdesk_locations vaultdesk_shellspace_machine benchmark::benchmark)
