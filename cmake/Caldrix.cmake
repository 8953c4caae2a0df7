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
    if(CMAKE_CROSSCOMPILING)
      # Under Wine a test program sometimes never ends after it has passed; scripts/test.sh runs a
      # test again when it runs past this limit, which is still many times what any of them takes.
      set(ARG_TIMEOUT 120)
    endif()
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
# On Windows (cross-built, run under Wine) the unit tests are built, and the service tests when the
# Linux substitute service is known (tools/substitute/remote_server.cpp), with the GUI tests too where
# the folder says WINDOWS_GUI (its tests drive the toolkit's windows in-process), less the files named in
# WINDOWS_SKIP (each with its reason after it: WINDOWS_SKIP file "reason" ...), which say so at
# configure time; the Linux build's windows tests run the Windows programs themselves.
function(caldrix_layer_tests layer)
  cmake_parse_arguments(ARG "WINDOWS_GUI" "" "DEPS;EXTRA_SOURCES;WINDOWS_SKIP" ${ARGN})
  set(labels unit kicad service gui browser keyring)
  if(WIN32)
    set(labels unit)
    if(TARGET caldrix_substitute)
      list(APPEND labels service)
      if(ARG_WINDOWS_GUI)
        list(APPEND labels gui)
      endif()
    endif()
  endif()
  foreach(label ${labels})
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${label}_*.cpp)
    if(WIN32 AND ARG_WINDOWS_SKIP)
      set(skip ${ARG_WINDOWS_SKIP})
      while(skip)
        list(POP_FRONT skip file reason)
        if(${CMAKE_CURRENT_SOURCE_DIR}/${file} IN_LIST files)
          list(REMOVE_ITEM files ${CMAKE_CURRENT_SOURCE_DIR}/${file})
          message(STATUS "Windows: ${layer}/${file} not built: ${reason}")
        endif()
      endwhile()
    endif()
    if(files)
      caldrix_test(test_${layer}_${label} LABEL ${label} SOURCES ${files} ${ARG_EXTRA_SOURCES} DEPS ${ARG_DEPS})
    endif()
  endforeach()
endfunction()

# caldrix_windows_program(<target> [DESCRIPTION text] [WX]): on Windows, embeds a resource script
# with packaging/windows/program.manifest (UTF-8 narrow code page, per-monitor DPI awareness, themed
# common controls), the program's icon and its version information (from resources/metadata.json).
# WX adds wxWidgets' own resources (its cursors and bitmaps), which a static wxWidgets program needs.
function(caldrix_windows_program target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "WX" "DESCRIPTION" "" ${ARGN})
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION "${target}")
  endif()
  set(version "${CALDRIX_PACKAGE_VERSION}")
  if(NOT version)
    file(READ ${PROJECT_SOURCE_DIR}/resources/metadata.json metadata)
    string(JSON version GET "${metadata}" versions 0 version)
  endif()
  string(REGEX MATCHALL "[0-9]+" parts "${version}.0.0.0")
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," version_commas)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  set(wx_resources "")
  if(ARG_WX)
    # The manifest above is the program's only one.
    set(wx_resources "#define wxUSE_NO_MANIFEST 1\n#include \"wx/msw/wx.rc\"\n")
  endif()
  file(CONFIGURE OUTPUT ${rc} CONTENT [==[
#include <winver.h>
1 24 "@PROJECT_SOURCE_DIR@/packaging/windows/program.manifest"
IDI_CALDRIX ICON "@PROJECT_SOURCE_DIR@/packaging/windows/caldrix.ico"
@wx_resources@
VS_VERSION_INFO VERSIONINFO
FILEVERSION @version_commas@
PRODUCTVERSION @version_commas@
FILEFLAGSMASK 0x3fL
FILEFLAGS 0x0L
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
FILESUBTYPE 0x0L
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Caldrix"
      VALUE "FileDescription", "@ARG_DESCRIPTION@"
      VALUE "FileVersion", "@version@"
      VALUE "InternalName", "@output_name@"
      VALUE "OriginalFilename", "@output_name@.exe"
      VALUE "ProductName", "kicad_caldrix"
      VALUE "ProductVersion", "@version@"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
]==] @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
               ${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest
               ${PROJECT_SOURCE_DIR}/packaging/windows/caldrix.ico)
  if(ARG_WX)
    # windres finds wx/msw/wx.rc and wx/setup.h through the wxWidgets include folders.
    foreach(dir ${wxWidgets_INCLUDE_DIRS})
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:-I${dir}>)
    endforeach()
  endif()
endfunction()
