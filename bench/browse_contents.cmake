# The contents views' client of browse_views.sh: a set opened in the real wx
# views through libAuxcore.so, which it loads from beside itself.
add_executable(browse_contents_bench ${CMAKE_CURRENT_SOURCE_DIR}/BrowseContentsBench.cpp)
keepline_use_wx(browse_contents_bench)
target_link_libraries(browse_contents_bench PRIVATE vaultdesk_locations_wx)
set_target_properties(browse_contents_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(TARGET Auxcore)
  add_dependencies(browse_contents_bench Auxcore)
endif()
