# The backup options sheet without a toolkit: from the document's options
# to the first page filled (the copy-in, the seven pages of a file job and
# the general page's controls).
add_executable(OptionSheetBench ${CMAKE_CURRENT_SOURCE_DIR}/OptionSheetBench.cpp)
target_link_libraries(OptionSheetBench PRIVATE vaultdesk_backup_options benchmark::benchmark)
