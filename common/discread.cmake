# The read-back of a file from the disc in a writer drive, shared by the
# engines that write files onto discs.
add_library(common_discread STATIC ${CMAKE_CURRENT_SOURCE_DIR}/DiscFileReader.cpp)
target_include_directories(common_discread PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(common_discread PUBLIC platform_optical platform_core)
