# One static library per folder of src/, made of every source in that folder and its
# sub-folders. Its headers are included as "<folder>/<file>.h", and only what links the library
# finds them: its include folder holds nothing but a link to its own source folder, so a library
# that includes a header of one it does not link (one above it) fails to build.
function(tavrix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_include ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${_include})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_include}/${name} SYMBOLIC)
  if(_sources)
    add_library(tavrix_${name} STATIC ${_sources})
    target_include_directories(tavrix_${name} PUBLIC ${_include})
    target_link_libraries(tavrix_${name} PUBLIC ${ARG_DEPS})
    if(TARGET tavrix_pch)
      target_precompile_headers(tavrix_${name} REUSE_FROM tavrix_pch)
    endif()
  else()
    add_library(tavrix_${name} INTERFACE)
    target_include_directories(tavrix_${name} INTERFACE ${_include})
    target_link_libraries(tavrix_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test program per folder of tests/, made of every test source in it. PROPERTIES are set on
# each of its tests.
function(tavrix_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_executable(test_${name} ${_sources})
    target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} tavrix_testsupport tavrix_testmain GTest::gtest GTest::gmock)
    target_compile_definitions(test_${name} PRIVATE
      TAVRIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TAVRIX_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(TARGET tavrix_test_pch)
      target_precompile_headers(test_${name} REUSE_FROM tavrix_test_pch)
    endif()
    # Test sources are compiled a few at a time in one unit: the template code they share
    # (test macros, JSON) is then instantiated once per unit instead of once per file.
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # Each test carries its program's folder as its label: scripts/test runs the tests of a few
    # programs while the others are still being built.
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name} ${ARG_PROPERTIES})
  endif()
endfunction()
