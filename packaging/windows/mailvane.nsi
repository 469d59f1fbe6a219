; The Windows installer: a per-user install that needs no administrator rights.
;
; Built by scripts/windows_installer.sh, which strips the programs into a staging folder and runs
;   makensis -INPUTCHARSET UTF8 -DVERSION=<x.y.z> -DSTAGE=<staging folder> -DOUTFILE=<setup.exe> mailvane.nsi
;
; Command line of the setup program (besides NSIS's own /S and /D=<folder>):
;   /AUTOSTART    also select "Start at login" (off by default, so a silent install adds no Run entry)
; and of Uninstall.exe:
;   /REMOVEDATA   also remove the settings and sign-in tokens in %APPDATA%\Mailvane

; A 64-bit installer, as the programs are: it runs wherever they can, and under a Wine that has
; only its 64-bit half.
Target amd64-unicode
!ifndef VERSION
  !error "Give the version: makensis -DVERSION=x.y.z"
!endif
!ifndef STAGE
  !error "Give the staging folder: makensis -DSTAGE=<folder>"
!endif
!ifndef OUTFILE
  !define OUTFILE "mailvane-${VERSION}-setup.exe"
!endif

!define PRODUCT "Mailvane"
!define PUBLISHER "the Mailvane developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Mailvane"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; The user's own programs folder (FOLDERID_UserProgramFiles): writable without elevation.
InstallDir "$LOCALAPPDATA\Programs\Mailvane"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${STAGE}\mailvane.ico"
!define MUI_UNICON "${STAGE}\mailvane.ico"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

; The language chosen at install time, kept in the uninstall key so the uninstaller speaks it too
; and nothing is left behind once that key is removed.
!define MUI_LANGDLL_REGISTRY_ROOT HKCU
!define MUI_LANGDLL_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "Installer Language"

!insertmacro MUI_PAGE_WELCOME
; Not an agreement to terms: the notices that the linked libraries' licences ask to pass on.
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "$(NoticesBottom)"
!insertmacro MUI_PAGE_LICENSE "${STAGE}\THIRD-PARTY.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\mailvane.exe"
!define MUI_FINISHPAGE_RUN_TEXT "$(StartNow)"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_RESERVEFILE_LANGDLL

LangString NoticesBottom ${LANG_ENGLISH} "These libraries are built into Mailvane. Their notices are also installed as THIRD-PARTY.txt."
LangString NoticesBottom ${LANG_GERMAN} "Diese Bibliotheken sind in Mailvane eingebaut. Ihre Hinweise werden auch als THIRD-PARTY.txt installiert."
LangString StartNow ${LANG_ENGLISH} "Start Mailvane"
LangString StartNow ${LANG_GERMAN} "Mailvane starten"
LangString SecProgram ${LANG_ENGLISH} "Mailvane (required)"
LangString SecProgram ${LANG_GERMAN} "Mailvane (erforderlich)"
LangString SecStartMenu ${LANG_ENGLISH} "Start menu entry"
LangString SecStartMenu ${LANG_GERMAN} "Eintrag im Startmenü"
LangString SecAutostart ${LANG_ENGLISH} "Start at login"
LangString SecAutostart ${LANG_GERMAN} "Bei der Anmeldung starten"
LangString UnSecProgram ${LANG_ENGLISH} "Mailvane"
LangString UnSecProgram ${LANG_GERMAN} "Mailvane"
LangString UnSecData ${LANG_ENGLISH} "Also remove my settings and sign-in tokens"
LangString UnSecData ${LANG_GERMAN} "Auch meine Einstellungen und Anmelde-Token entfernen"
LangString StillRunning ${LANG_ENGLISH} "Mailvane is running. Quit it from its tray icon, then choose Retry."
LangString StillRunning ${LANG_GERMAN} "Mailvane läuft noch. Beenden Sie es über sein Symbol im Infobereich und wählen Sie dann Wiederholen."

Section "$(SecProgram)" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; A running tray program holds its executable open; say so instead of failing half-way.
  SetOverwrite try
  ClearErrors
  File "${STAGE}\mailvane.exe"
  ${If} ${Errors}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY retry
    Abort
    retry:
    SetOverwrite on
    File "${STAGE}\mailvane.exe"
    SetOverwrite try
  ${EndIf}
  SetOverwrite on
  File "${STAGE}\vaneproxy.exe"
  File "${STAGE}\mailvane.ico"
  File "${STAGE}\THIRD-PARTY.txt"
  File "${STAGE}\guide.txt"
  SetOutPath "$INSTDIR\locale\de\LC_MESSAGES"
  File "${STAGE}\locale\de\LC_MESSAGES\mailvane.mo"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\mailvane.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "$(SecStartMenu)" SecStartMenu
  ; $SMPROGRAMS is the user's own Start menu: SetShellVarContext stays "current".
  CreateShortcut "$SMPROGRAMS\Mailvane.lnk" "$INSTDIR\mailvane.exe" "" "$INSTDIR\mailvane.ico" 0
SectionEnd

Section /o "$(SecAutostart)" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "Mailvane" '"$INSTDIR\mailvane.exe"'
SectionEnd

; Runs last: a reinstall without a component takes back what an earlier install of it left.
Section "-finish"
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "Mailvane"
  ${EndIf}
  ${IfNot} ${SectionIsSelected} ${SecStartMenu}
    Delete "$SMPROGRAMS\Mailvane.lnk"
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutostart}
  ${EndIf}
  !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

; --- Uninstaller ---------------------------------------------------------------------------------

Section "un.$(UnSecProgram)" UnSecProgram
  SectionIn RO
  ; The installed files one by one, never the whole folder: the user may have pointed the
  ; installer at a folder that holds other things.
  Delete "$INSTDIR\mailvane.exe"
  Delete "$INSTDIR\vaneproxy.exe"
  Delete "$INSTDIR\mailvane.ico"
  Delete "$INSTDIR\THIRD-PARTY.txt"
  Delete "$INSTDIR\guide.txt"
  Delete "$INSTDIR\locale\de\LC_MESSAGES\mailvane.mo"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR\locale\de\LC_MESSAGES"
  RMDir "$INSTDIR\locale\de"
  RMDir "$INSTDIR\locale"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Mailvane.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "Mailvane"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Off unless asked for: the sign-in tokens cost the user a new sign-in at the provider.
Section /o "un.$(UnSecData)" UnSecData
  RMDir /r "$APPDATA\Mailvane"
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecData}
  ${EndIf}
  !insertmacro MUI_UNGETLANGUAGE
FunctionEnd
