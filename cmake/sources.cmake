# Source files are found by name so that a module is one file pair and nothing else.
# A file ending in _posix.cpp (or _posix_test.cpp) builds only for Linux, _win32 only for Windows.
function(qh_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(kept "")
  foreach(f IN LISTS all)
    if(WIN32 AND f MATCHES "_posix(_test)?\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_win32(_test)?\\.cpp$")
      continue()
    endif()
    list(APPEND kept "${f}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# A GoogleTest binary from every test source of a folder, linked with the given libraries.
function(qh_test_binary name dir)
  qh_sources(srcs "${dir}")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main qh_test_support)
  if(WIN32)
    # Discovery would need Wine at build time; one CTest entry runs the whole binary.
    add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/lib/wine-test-run.sh
      $<TARGET_FILE:${name}>)
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QH_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# A Wine prefix of its own for a Windows test entry: cloned from the template prefix in
# WINEPREFIX before it runs and ended after it, so parallel entries never meet in one profile.
function(qh_wine_own_prefix test)
  if(NOT WIN32)
    return()
  endif()
  set(dir "${CMAKE_BINARY_DIR}/wine-prefixes/${test}")
  set(script "${PROJECT_SOURCE_DIR}/scripts/lib/wine-prefix-clone.sh")
  add_test(NAME ${test}.prefix COMMAND sh ${script} clone ${dir})
  add_test(NAME ${test}.prefix-end COMMAND sh ${script} end ${dir})
  set_tests_properties(${test}.prefix PROPERTIES FIXTURES_SETUP ${test}.prefix)
  set_tests_properties(${test}.prefix-end PROPERTIES FIXTURES_CLEANUP ${test}.prefix)
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${test}.prefix
    ENVIRONMENT "WINEPREFIX=${dir};QH_WINE_LINKS=C:\\qh-links")
endfunction()
