# The smallest frame of Vaultdesk's kind, measured beside it by
# bench/vaultdesk_start.sh (start to the first drawn frame, idle memory).
add_executable(MinimalWxFrame ${CMAKE_CURRENT_SOURCE_DIR}/MinimalWxFrame.cpp)
keepline_use_wx(MinimalWxFrame)
