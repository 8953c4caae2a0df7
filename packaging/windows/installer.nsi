; The Windows installer: kicad-caldrix-<version>-setup.exe, made with makensis (cmake/Packaging.cmake,
; target windows_installer). makensis gets these on its command line (-D):
;   VERSION      the version the programs report (resources/metadata.json, first "versions" entry)
;   BIN_DIR      folder holding kicad_caldrix.exe and caldrix-bom.exe
;   SOURCE_DIR   the repository (resources/, packaging/)
;   PLUGIN_JSON  the Windows plugin.json of the KiCad plugin (made by CMake from
;                packaging/kicad-plugin/plugin.json, with the entrypoint below)
;   OUTFILE      the installer to write
;
; What it installs, for all users (Program Files, HKLM) when started with administrator rights, else
; for the current user ($LOCALAPPDATA\Programs, HKCU); /AllUsers and /CurrentUser choose, /S is silent:
;   $INSTDIR\bin\kicad_caldrix.exe, caldrix-bom.exe, $INSTDIR\uninstall.exe
;   $INSTDIR\share\kicad_caldrix\   the resources; the programs look in <exe dir>\..\share\kicad_caldrix
;   a Start-menu shortcut, the "Apps" entry (the Uninstall key of HKLM or HKCU)
;   the KiCad 9 plugin in the user's own Documents\KiCad\9.0\plugins\kicad_caldrix (also for an
;   all-users install: the other folders KiCad scans belong to its installation and its Plugin and
;   Content Manager)
; The uninstaller removes all of that. Settings and logs (%USERPROFILE%\caldrix_kicad_integration,
; made by the program) stay: they are the user's.
;
; How KiCad 9 starts an "exec" plugin's entrypoint (common/api/api_plugin.cpp and
; api_plugin_manager.cpp, API_PLUGIN_MANAGER::InvokeAction): an absolute entrypoint is refused when
; plugin.json is read; at a click the entrypoint is joined to the plugin folder as
; wxFileName(plugin folder, entrypoint), which keeps only its file name (any folders in it are
; dropped), then normalised with wxPATH_NORM_SHORTCUT, which on Windows replaces a .lnk by the file it
; points to; the result must pass wxFileName::IsFileExecutable (on Windows: the file opens for
; GENERIC_EXECUTE, no check of its extension) and is started with wxExecute (CreateProcess), in the
; folder of the resolved file, with KICAD_API_SOCKET and KICAD_API_TOKEN set. So the program cannot be
; named from plugin.json itself, and a copy of it in the plugin folder would lose its resources: the
; entrypoint is a shortcut in the plugin folder, written here at install time, to the installed
; kicad_caldrix.exe.

Unicode true
; 64-bit, so it installs into the 64-bit Program Files and registry view (and runs under a 64-bit-only
; Wine).
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | BIN_DIR | SOURCE_DIR | PLUGIN_JSON | OUTFILE
  !error "makensis needs -DVERSION= -DBIN_DIR= -DSOURCE_DIR= -DPLUGIN_JSON= -DOUTFILE="
!endif

!define PRODUCT "Caldrix for KiCad"
!define PUBLISHER "Caldrix"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\kicad_caldrix"
!define START_MENU_SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define PLUGIN_FOLDER_NAME "kicad_caldrix"
; The entrypoint named in PLUGIN_JSON.
!define PLUGIN_ENTRYPOINT "kicad_caldrix.lnk"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "kicad_caldrix"
!define MULTIUSER_USE_PROGRAMFILES64
; A second run installs over the first one, and the uninstaller finds the mode it was installed in
; (for an administrator, MultiUser.nsh reads HKLM first and falls back to HKCU).
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"

; Version resource of the installer: Windows wants four numbers, the version has up to three.
!searchparse /noerrors "${VERSION}" "" VERSION_MAJOR "." VERSION_MINOR "." VERSION_PATCH "-"
!define /ifndef VERSION_MAJOR 0
!define /ifndef VERSION_MINOR 0
!define /ifndef VERSION_PATCH 0
VIProductVersion "${VERSION_MAJOR}.${VERSION_MINOR}.${VERSION_PATCH}.0"
VIFileVersion "${VERSION_MAJOR}.${VERSION_MINOR}.${VERSION_PATCH}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright 2026 Caldrix"

!define MUI_ICON "${SOURCE_DIR}/packaging/windows/caldrix.ico"
!define MUI_UNICON "${SOURCE_DIR}/packaging/windows/caldrix.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\bin\kicad_caldrix.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"

!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; KiCad's per-user plugin folder: (KICAD_DOCUMENTS_HOME or the user's Documents)\KiCad\9.0\plugins
; (PATHS::GetUserPluginsPath). It is the user's even for an all-users install, so $DOCUMENTS is read
; in the current user's context. Leaves the folder in $0.
!macro CALDRIX_PLUGIN_FOLDER
  ReadEnvStr $0 KICAD_DOCUMENTS_HOME
  ${If} $0 == ""
    SetShellVarContext current
    StrCpy $0 "$DOCUMENTS"
    ${If} $MultiUser.InstallMode == "AllUsers"
      SetShellVarContext all
    ${EndIf}
  ${EndIf}
  StrCpy $0 "$0\KiCad\9.0\plugins\${PLUGIN_FOLDER_NAME}"
!macroend

Function .onInit
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "Caldrix for KiCad" SectionProgram
  SectionIn RO

  SetOutPath "$INSTDIR\bin"
  File "${BIN_DIR}/kicad_caldrix.exe"
  File "${BIN_DIR}/caldrix-bom.exe"

  ; The resources of an earlier version go first, so none that this one dropped stays behind.
  RMDir /r "$INSTDIR\share\kicad_caldrix"
  SetOutPath "$INSTDIR\share\kicad_caldrix"
  File /r "${SOURCE_DIR}/resources/*"

  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; A shortcut starts in the output folder of its making: the program's own.
  SetOutPath "$INSTDIR\bin"
  CreateShortcut "${START_MENU_SHORTCUT}" "$INSTDIR\bin\kicad_caldrix.exe" "" \
      "$INSTDIR\bin\kicad_caldrix.exe" 0 SW_SHOWNORMAL "" "Send a KiCad project's bill of materials to the Caldrix BOM service"

  !insertmacro CALDRIX_PLUGIN_FOLDER
  SetOutPath "$0"
  File "${PLUGIN_JSON}"
  File "${SOURCE_DIR}/packaging/kicad-plugin/caldrix-24.png"
  File "${SOURCE_DIR}/packaging/kicad-plugin/caldrix-48.png"
  SetOutPath "$INSTDIR\bin"
  CreateShortcut "$0\${PLUGIN_ENTRYPOINT}" "$INSTDIR\bin\kicad_caldrix.exe"
  ; The uninstaller removes the plugin from where it was put, whatever KICAD_DOCUMENTS_HOME says then.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "KiCadPluginFolder" "$0"
  SetOutPath "$INSTDIR"

  ; SHCTX is HKLM for an all-users install, HKCU for a per-user one (MultiUser.nsh sets the context).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "URLInfoAbout" "https://caldrix.example/kicad"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\kicad_caldrix.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; The mode goes along, so the uninstaller cleans the same registry hive.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  IntFmt $1 "0x%08X" $1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

Section "Uninstall"
  ; The plugin: its own files only, then its folder if nothing else is left in it.
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "KiCadPluginFolder"
  ${If} $0 == ""
    !insertmacro CALDRIX_PLUGIN_FOLDER
  ${EndIf}
  Delete "$0\${PLUGIN_ENTRYPOINT}"
  Delete "$0\plugin.json"
  Delete "$0\caldrix-24.png"
  Delete "$0\caldrix-48.png"
  RMDir "$0"

  Delete "${START_MENU_SHORTCUT}"

  Delete "$INSTDIR\bin\kicad_caldrix.exe"
  Delete "$INSTDIR\bin\caldrix-bom.exe"
  RMDir "$INSTDIR\bin"
  RMDir /r "$INSTDIR\share\kicad_caldrix"
  RMDir "$INSTDIR\share"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
