# The shadow restore: the menu decision over 100,000 catalog pairs and a
# 20,000-file restore beside cp -r and rsync -a (shadow_restore_vs_cp.sh).
add_executable(shadow_restore_bench ${CMAKE_CURRENT_SOURCE_DIR}/ShadowRestoreBench.cpp)
target_include_directories(shadow_restore_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(shadow_restore_bench PRIVATE twinext_core twinsvc_catalog)
