# Shared helpers for the layer targets.

function(caldrix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# caldrix_library(<target> [DEPS ...] [PRIVATE_DEPS ...] [EXCLUDE file ...]): a static library from
# every .cpp in the current folder but those excluded.
function(caldrix_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    return()  # a layer that has no code yet
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  caldrix_warnings(${target})
endfunction()

# caldrix_test(<target> LABEL <label> SOURCES ... DEPS ...): one GoogleTest
# executable registered with CTest; every test case is discovered and carries the label.
function(caldrix_test target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} caldrix_test_support caldrix_test_main GTest::gtest GTest::gmock)
  caldrix_warnings(${target})
  # Build paths are compiled into the test support library; the shared main gives each test its own
  # HOME, so no test touches the user's real settings or logs.
  # GUI tests share one display and its keyboard focus: they take turns.
  set(lock "")
  if(ARG_LABEL STREQUAL "gui")
    set(lock RESOURCE_LOCK x_display)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120  # listing starts the toolkit: slow on a busy machine
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "CALDRIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${lock})
endfunction()

# caldrix_layer_tests(<layer> DEPS ...): for every label, the files "<label>_*.cpp" in the current
# folder form the executable test_<layer>_<label>. Add a test file and it is built and labelled.
# EXTRA_SOURCES are compiled into every one of them (a GUI test program's own main, say).
function(caldrix_layer_tests layer)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  foreach(label unit kicad service gui browser keyring)
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${label}_*.cpp)
    if(files)
      caldrix_test(test_${layer}_${label} LABEL ${label} SOURCES ${files} ${ARG_EXTRA_SOURCES} DEPS ${ARG_DEPS})
    endif()
  endforeach()
endfunction()

# caldrix_windows_program(<target>): on Windows, embeds packaging/windows/utf8.manifest, which makes
# UTF-8 the program's narrow code page, so paths and text kept as UTF-8 strings keep every letter.
function(caldrix_windows_program target)
  if(NOT WIN32)
    return()
  endif()
  set(rc ${PROJECT_BINARY_DIR}/utf8_manifest.rc)
  if(NOT EXISTS ${rc})
    file(WRITE ${rc} "1 24 \"${PROJECT_SOURCE_DIR}/packaging/windows/utf8.manifest\"\n")
  endif()
  target_sources(${target} PRIVATE ${rc})
endfunction()
