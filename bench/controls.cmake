# The tri-state selection: propagation, collecting and applying paths over
# the fake namespace, and a large folder of the disk shown in the list
# beside find(1) in the same run (interleaved repetitions); on a display
# (bench/controls.sh makes one) ControlsGallery's start to its first frame.
add_executable(TriStateBench ${CMAKE_CURRENT_SOURCE_DIR}/TriStateBench.cpp)
target_link_libraries(TriStateBench PRIVATE vaultdesk_locations vaultdesk_shellspace_machine benchmark::benchmark)
target_compile_definitions(TriStateBench PRIVATE KEEPLINE_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(TriStateBench ControlsGallery keepline_skin)
