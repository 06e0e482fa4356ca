# The page-image generator and the build step that draws the nine pages into
# <build>/pages; the simulator's sandbox copies them from there, the install puts
# them beside the program.
add_executable(pagegen ${CMAKE_SOURCE_DIR}/tools/pagegen.cpp)
target_link_libraries(pagegen PRIVATE tarvik_lib)

set(TARVIK_PAGE_NAMES start start120 status statusB img1 img1b img3 img3b m5a)
set(TARVIK_PAGE_FILES)
foreach(p IN LISTS TARVIK_PAGE_NAMES)
  list(APPEND TARVIK_PAGE_FILES ${CMAKE_BINARY_DIR}/pages/${p}.png)
endforeach()
add_custom_command(
  OUTPUT ${TARVIK_PAGE_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pages
  COMMAND pagegen ${CMAKE_BINARY_DIR}/pages
  DEPENDS pagegen
  COMMENT "Drawing the page images")
add_custom_target(pages ALL DEPENDS ${TARVIK_PAGE_FILES})
add_dependencies(tarvik-sim pages)
target_compile_definitions(tarvik_simlib PRIVATE TARVIK_PAGES_DIR="${CMAKE_BINARY_DIR}/pages")
install(FILES ${TARVIK_PAGE_FILES} DESTINATION bin)
