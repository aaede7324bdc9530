# Included by the top-level CMakeLists after the program target exists: links
# the window into the program and adds the window's end-to-end test.
target_link_libraries(solvenar-plays PRIVATE sp_window)
target_link_libraries(solvenar-plays-demo PRIVATE sp_window)
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/window ${CMAKE_BINARY_DIR}/tests/window)
