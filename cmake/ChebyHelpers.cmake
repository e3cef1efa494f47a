# Small helpers shared by the subsystem CMake files.

# cheby_library(NAME SOURCES... HEADERS h1 h2 ...)
# A static library of one subsystem. Its public headers are installed under
# include/cheby/<subdir>/ so that outside code writes "subdir/header.h", as
# code inside the tree does.
set(CHEBY_LIBRARIES "" CACHE INTERNAL "")
function(cheby_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/cheby>)
  file(RELATIVE_PATH subdir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cheby/${subdir})
  install(TARGETS ${name} EXPORT chebyTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(CHEBY_LIBRARIES ${CHEBY_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# cheby_test(NAME SOURCES... LIBS... [LABELS...] [PROPERTIES key value...]):
# one GoogleTest executable, registered with CTest test by test; PROPERTIES
# are set on every test it holds.
function(cheby_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(props ${ARG_PROPERTIES})
  if(props)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
  if(ARG_LABELS)
    # Labels go on in a CTest include file read after the discovered tests:
    # through gtest_discover_tests' PROPERTIES a list of several labels
    # ("e2e;concurrency") would be split into separate property names.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# cheby_bench(NAME SOURCES... LIBS...): one Google Benchmark executable.
function(cheby_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# cheby_tool(NAME SOURCES... LIBS...): one installed command-line program.
function(cheby_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} cheby_version)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
