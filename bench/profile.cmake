# The client of profile_folder_tree.sh: a folder of many sub-folders opened
# in the profile items page's folder tree and in the My Profile tree.
add_executable(profile_bench ${CMAKE_CURRENT_SOURCE_DIR}/ProfileBench.cpp)
target_link_libraries(profile_bench PRIVATE vaultdesk_backup_options vaultdesk_profile)
set_target_properties(profile_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
