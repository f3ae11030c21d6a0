# The client of agent_list_vs_rsync.sh: it sits beside libAgentshim.so,
# which it loads by path, and lists a folder of an agent on loopback.
add_executable(agent_list_bench ${CMAKE_CURRENT_SOURCE_DIR}/AgentListBench.cpp)
target_include_directories(agent_list_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(agent_list_bench PRIVATE platform_core ${CMAKE_DL_LIBS})
add_dependencies(agent_list_bench Agentshim Peerlisthost Peerlist)
