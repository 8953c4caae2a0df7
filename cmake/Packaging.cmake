# Installation layout and the Debian package (cpack -G DEB in the build folder).
#
#   <prefix>/bin                         kicad_caldrix, caldrix-bom (install rules in src/app, src/cli)
#   <prefix>/share/kicad_caldrix         the resources; CommonHelper finds them from <exe dir>/..
#   <prefix>/share/applications          desktop entry
#   <prefix>/share/icons/hicolor         program icon (PNG at its size, SVG as scalable)
#   <prefix>/share/man/man1              manual pages
#   <prefix>/share/kicad/plugins/...     KiCad 9 plugin: a toolbar button that starts kicad_caldrix.
#                                        KiCad scans /usr/share/kicad/plugins, so the button appears
#                                        by itself for the /usr prefix the package uses.
# The substitute service and the tests install nothing.
include(GNUInstallDirs)

set(CALDRIX_PACKAGE_NAME kicad-caldrix)

# The package carries the version the programs report: the first entry of resources/metadata.json.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/metadata.json)
file(READ ${PROJECT_SOURCE_DIR}/resources/metadata.json _caldrix_metadata)
string(JSON CALDRIX_PACKAGE_VERSION GET "${_caldrix_metadata}" versions 0 version)
set(CALDRIX_DEBIAN_RELEASE 1)

# The newest changelog entry must name the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog _caldrix_changelog_head LIMIT_COUNT 1)
set(_caldrix_expected_head "${CALDRIX_PACKAGE_NAME} (${CALDRIX_PACKAGE_VERSION}-${CALDRIX_DEBIAN_RELEASE})")
string(FIND "${_caldrix_changelog_head}" "${_caldrix_expected_head}" _caldrix_head_at)
if(NOT _caldrix_head_at EQUAL 0)
  message(WARNING "packaging/debian/changelog starts with \"${_caldrix_changelog_head}\"; the package "
                  "needs a first entry for ${_caldrix_expected_head}")
endif()

set(CALDRIX_DATA_DIR ${CMAKE_INSTALL_DATADIR}/kicad_caldrix)
set(CALDRIX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${CALDRIX_PACKAGE_NAME})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${CALDRIX_DATA_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kicad-caldrix.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/caldrix.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME kicad-caldrix.png)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/caldrix.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME kicad-caldrix.svg)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kicad-plugin/plugin.json
              ${PROJECT_SOURCE_DIR}/packaging/kicad-plugin/caldrix-24.png
              ${PROJECT_SOURCE_DIR}/packaging/kicad-plugin/caldrix-48.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kicad/plugins/kicad_caldrix)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/kicad-plugin/launch-kicad-caldrix
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kicad/plugins/kicad_caldrix)

# Debian wants the changelog and manual pages compressed at the highest level, without a time stamp.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
function(caldrix_gzip source target)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${target} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${source}")
  endif()
endfunction()
set(_caldrix_packaging_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
caldrix_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${_caldrix_packaging_out}/changelog.Debian.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_caldrix_packaging_out}/changelog.Debian.gz
        DESTINATION ${CALDRIX_DOC_DIR})
foreach(page kicad_caldrix.1 caldrix-bom.1)
  caldrix_gzip(${PROJECT_SOURCE_DIR}/packaging/man/${page} ${_caldrix_packaging_out}/${page}.gz)
  install(FILES ${_caldrix_packaging_out}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CALDRIX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${CALDRIX_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Caldrix")
set(CPACK_PACKAGE_CONTACT "kicad_caldrix maintainers <maintainers@caldrix.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KiCad companion for the Caldrix BOM service")
# The extended description; CPack puts the summary line first and indents the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kicad_caldrix turns a KiCad project into a bill of materials in the Caldrix
BOM service: it exports the root schematic with kicad-cli, builds the part
list and catalog items, renders symbol thumbnails and uploads everything
over HTTPS.

The package holds the desktop program kicad_caldrix, the command-line
program caldrix-bom for CI pipelines, and a KiCad 9 plugin that adds a
toolbar button to the PCB editor which opens kicad_caldrix for the project
KiCad has open.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CALDRIX_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://caldrix.example/kicad")
# Shared libraries come from dpkg-shlibdeps; the CA bundle is read as a file, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# kicad-cli does the exports; xdg-open shows the log archive's folder.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kicad, xdg-utils")
# Keeps the tokens in the login keyring rather than in the settings file.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

# The Windows installer (packaging/windows/installer.nsi, made with NSIS's makensis):
#   cmake --build <build> --target windows_installer   ->  <build>/kicad-caldrix-<version>-setup.exe
# The two programs are staged into one folder for it. The KiCad plugin's plugin.json is the Linux one
# with the entrypoint that KiCad 9 can start on Windows: the shortcut to kicad_caldrix.exe that the
# installer writes into the plugin folder (installer.nsi says why).
if(WIN32)
  set(CALDRIX_WINDOWS_STAGE ${CMAKE_BINARY_DIR}/windows-installer)
  set(CALDRIX_WINDOWS_INSTALLER ${CMAKE_BINARY_DIR}/kicad-caldrix-${CALDRIX_PACKAGE_VERSION}-setup.exe)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/kicad-plugin/plugin.json)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/kicad-plugin/plugin.json _caldrix_plugin)
  string(JSON _caldrix_action_count LENGTH "${_caldrix_plugin}" actions)
  math(EXPR _caldrix_last_action "${_caldrix_action_count} - 1")
  foreach(_caldrix_action RANGE ${_caldrix_last_action})
    string(JSON _caldrix_plugin SET "${_caldrix_plugin}" actions ${_caldrix_action} entrypoint "\"kicad_caldrix.lnk\"")
  endforeach()
  file(CONFIGURE OUTPUT ${CALDRIX_WINDOWS_STAGE}/plugin.json CONTENT "${_caldrix_plugin}\n")

  find_program(CALDRIX_MAKENSIS makensis)
  # Called when the whole tree is read: the programs' targets are made in src/, after this file.
  function(caldrix_windows_installer_target)
    if(NOT TARGET kicad_caldrix OR NOT TARGET caldrix-bom)
      message(STATUS "No windows_installer target: this build has no kicad_caldrix or caldrix-bom")
      return()
    endif()
    if(NOT CALDRIX_MAKENSIS)
      add_custom_target(windows_installer
                        COMMAND ${CMAKE_COMMAND} -E echo "makensis not found: install NSIS (Debian's nsis package, scripts/setup.sh --tests) and configure again"
                        COMMAND ${CMAKE_COMMAND} -E false
                        VERBATIM)
      return()
    endif()
    file(GLOB_RECURSE resources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/*)
    set(bin ${CALDRIX_WINDOWS_STAGE}/bin)
    # Without their debug information, as in the Debian package (CPACK_STRIP_FILES).
    set(strip "")
    if(CMAKE_STRIP)
      set(strip COMMAND ${CMAKE_STRIP} ${bin}/kicad_caldrix.exe ${bin}/caldrix-bom.exe)
    endif()
    add_custom_command(
      OUTPUT ${CALDRIX_WINDOWS_INSTALLER}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${bin}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kicad_caldrix> $<TARGET_FILE:caldrix-bom> ${bin}
      ${strip}
      COMMAND ${CALDRIX_MAKENSIS} -V2 -DVERSION=${CALDRIX_PACKAGE_VERSION} -DBIN_DIR=${bin}
              -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DPLUGIN_JSON=${CALDRIX_WINDOWS_STAGE}/plugin.json
              -DOUTFILE=${CALDRIX_WINDOWS_INSTALLER} ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
      DEPENDS kicad_caldrix caldrix-bom ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
              ${CALDRIX_WINDOWS_STAGE}/plugin.json ${PROJECT_SOURCE_DIR}/packaging/windows/caldrix.ico
              ${PROJECT_SOURCE_DIR}/packaging/kicad-plugin/caldrix-24.png
              ${PROJECT_SOURCE_DIR}/packaging/kicad-plugin/caldrix-48.png ${resources}
      COMMENT "Windows installer ${CALDRIX_WINDOWS_INSTALLER}"
      VERBATIM)
    add_custom_target(windows_installer DEPENDS ${CALDRIX_WINDOWS_INSTALLER})
  endfunction()
  cmake_language(DEFER CALL caldrix_windows_installer_target)
endif()
