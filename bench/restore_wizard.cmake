# The restore page's client of restore_wizard.sh: a set opened as the
# source page opens it, through libAuxcore.so loaded from beside it.
add_executable(restore_wizard_bench ${CMAKE_CURRENT_SOURCE_DIR}/RestoreWizardBench.cpp)
target_link_libraries(restore_wizard_bench PRIVATE vaultdesk_restore_wizard)
set_target_properties(restore_wizard_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(TARGET Auxcore)
  add_dependencies(restore_wizard_bench Auxcore)
endif()
