# Included by the top-level CMakeLists after the program targets exist: links
# the window loader into the programs, lets them lend their functions to the
# window module, builds the module with them, and adds the window's
# end-to-end test.
foreach(program solvenar-plays solvenar-plays-demo)
  target_link_libraries(${program} PRIVATE sp_window)
  set_target_properties(${program} PROPERTIES ENABLE_EXPORTS ON)
  if(SP_WINDOW_BUILT)
    add_dependencies(${program} sp_window_gtk)
  endif()
endforeach()
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/window ${CMAKE_BINARY_DIR}/tests/window)
