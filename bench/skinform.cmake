# The skinned windows: composing and shaping a large frame, and the demo's
# start to its first drawn dialog (on the display bench/skinform.sh makes).
add_executable(SkinFormBench ${CMAKE_CURRENT_SOURCE_DIR}/SkinFormBench.cpp)
target_link_libraries(SkinFormBench PRIVATE skinform_core benchmark::benchmark)
target_compile_definitions(SkinFormBench PRIVATE KEEPLINE_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(SkinFormBench SkinFormDemo keepline_skin)
