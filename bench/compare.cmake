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
