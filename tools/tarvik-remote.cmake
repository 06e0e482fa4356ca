# tarvik-remote: the command-line remote client (operators and the system tests).
add_executable(tarvik-remote ${CMAKE_SOURCE_DIR}/tools/tarvik-remote.cpp)
target_link_libraries(tarvik-remote PRIVATE tarvik_lib)
install(TARGETS tarvik-remote RUNTIME DESTINATION bin)
