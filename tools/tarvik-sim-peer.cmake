# tarvik-sim-peer: one simulated peer alone on a pseudo-terminal (outside programs,
# bench engineers, and the system tests that talk to it through its link).
add_executable(tarvik-sim-peer ${CMAKE_SOURCE_DIR}/tools/tarvik-sim-peer.cpp)
target_link_libraries(tarvik-sim-peer PRIVATE tarvik_simlib)
install(TARGETS tarvik-sim-peer RUNTIME DESTINATION bin)
