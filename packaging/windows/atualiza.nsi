; The 64-bit installer of the command line: atualiza.exe and LEIA-ME.txt into Program Files,
; its folder added to the system PATH, an uninstaller that takes both back.
;   makensis -DVERSION=0.1.0 -DSOURCE=<folder with the files> -DOUTFILE=<installer.exe> atualiza.nsi
Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "x64.nsh"
!include "WinMessages.nsh"
!include "StrFunc.nsh"
${StrStr}
${UnStrRep}

!define KEY_ENV "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define KEY_UNINSTALL "Software\Microsoft\Windows\CurrentVersion\Uninstall\atualiza"

Name "atualiza ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\atualiza"

Section "atualiza"
    SetRegView 64
    SetOutPath "$INSTDIR"
    File "${SOURCE}\atualiza.exe"
    File "${SOURCE}\LEIA-ME.txt"
    WriteUninstaller "$INSTDIR\desinstalar.exe"
    WriteRegStr HKLM "${KEY_UNINSTALL}" "DisplayName" "atualiza ${VERSION}"
    WriteRegStr HKLM "${KEY_UNINSTALL}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${KEY_UNINSTALL}" "UninstallString" '"$INSTDIR\desinstalar.exe"'
    WriteRegStr HKLM "${KEY_UNINSTALL}" "QuietUninstallString" '"$INSTDIR\desinstalar.exe" /S'
    ; The folder goes on the PATH once.
    ReadRegStr $0 HKLM "${KEY_ENV}" "Path"
    ${StrStr} $1 "$0;" "$INSTDIR;"
    StrCmp $1 "" 0 +2
    WriteRegExpandStr HKLM "${KEY_ENV}" "Path" "$0;$INSTDIR"
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
SectionEnd

Section "Uninstall"
    SetRegView 64
    ReadRegStr $0 HKLM "${KEY_ENV}" "Path"
    ${UnStrRep} $0 $0 ";$INSTDIR" ""
    WriteRegExpandStr HKLM "${KEY_ENV}" "Path" $0
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    DeleteRegKey HKLM "${KEY_UNINSTALL}"
    Delete "$INSTDIR\atualiza.exe"
    Delete "$INSTDIR\LEIA-ME.txt"
    Delete "$INSTDIR\desinstalar.exe"
    RMDir "$INSTDIR"
SectionEnd
