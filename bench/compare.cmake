# The compare run of a 20,000-file set beside rsync -rcn (compare_bench).
if(TARGET vaultdesk_compare_run AND TARGET keepline_testing)
  find_package(ZLIB REQUIRED)
  add_executable(compare_bench ${CMAKE_CURRENT_SOURCE_DIR}/CompareBench.cpp)
  target_link_libraries(compare_bench PRIVATE vaultdesk_compare_run jobdoc_fakes keepline_testing GTest::gtest
    ZLIB::ZLIB ${CMAKE_DL_LIBS})
  target_compile_definitions(compare_bench PRIVATE AUXCORE_LIBRARY="$<TARGET_FILE:Auxcore>"
    SETFORMAT_PARSER="${CMAKE_SOURCE_DIR}/auxcore/backup/tests/SetFormatParser.py")
  set_target_properties(compare_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_dependencies(compare_bench Auxcore)
endif()

# The compare page's catalogue opened and drawn (browse_contents.sh runs it
# beside the contents views and restic ls).
if(TARGET vaultdesk_compare_page_wx AND TARGET jobdoc_fakes)
  add_executable(compare_catalogue_bench ${CMAKE_CURRENT_SOURCE_DIR}/CompareCatalogueBench.cpp)
  keepline_use_wx(compare_catalogue_bench)
  target_link_libraries(compare_catalogue_bench PRIVATE vaultdesk_compare_page_wx jobdoc_fakes)
  set_target_properties(compare_catalogue_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  if(TARGET Auxcore)
    add_dependencies(compare_catalogue_bench Auxcore)
  endif()
endif()
