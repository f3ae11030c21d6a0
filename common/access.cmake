# Who administers the services, and the mode and access list of the files
# only they (and a job's own user) may read.
add_library(common_access STATIC ${CMAKE_CURRENT_SOURCE_DIR}/AdminAccess.cpp)
target_include_directories(common_access PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(common_access PUBLIC platform_core platform_ini platform_paths platform_identity acl)
