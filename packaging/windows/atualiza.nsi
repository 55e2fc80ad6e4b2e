; The 64-bit installer: atualiza.exe (the window), atualiza-cli.exe (the command line) and
; LEIA-ME.txt into Program Files, the window in the Start menu (all users), the folder added to
; the system PATH for the command line, an uninstaller that takes all of it back.
;   makensis -DVERSION=0.1.0 -DSOURCE=<folder with the files> -DPATHTOOL=<atualiza-path.exe>
;            -DOUTFILE=<installer.exe> atualiza.nsi
;
; The PATH is never read into the installer's own strings: they stop at 1024 characters, and a
; longer PATH read there comes back empty, which written back would wipe it. atualiza-path.exe
; (PathEntry.cpp) edits the registry value in place, whatever its length: 0 added or removed,
; 2 nothing to do, 1 failed (the PATH is then left as it was).
Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "x64.nsh"
!include "WinMessages.nsh"

!define KEY_UNINSTALL "Software\Microsoft\Windows\CurrentVersion\Uninstall\atualiza"

Name "atualiza ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\atualiza"

Section "atualiza"
    SetRegView 64
    SetOutPath "$INSTDIR"
    File "${SOURCE}\atualiza.exe"
    File "${SOURCE}\atualiza-cli.exe"
    File "${SOURCE}\LEIA-ME.txt"
    SetShellVarContext all
    CreateShortCut "$SMPROGRAMS\atualiza.lnk" "$INSTDIR\atualiza.exe" "" "$INSTDIR\atualiza.exe" 0
    SetShellVarContext current
    WriteUninstaller "$INSTDIR\desinstalar.exe"
    WriteRegStr HKLM "${KEY_UNINSTALL}" "DisplayName" "atualiza ${VERSION}"
    WriteRegStr HKLM "${KEY_UNINSTALL}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${KEY_UNINSTALL}" "UninstallString" '"$INSTDIR\desinstalar.exe"'
    WriteRegStr HKLM "${KEY_UNINSTALL}" "QuietUninstallString" '"$INSTDIR\desinstalar.exe" /S'
    ; The folder goes on the PATH once. Only a folder this installer added is taken off again:
    ; one the PATH held before stays there.
    InitPluginsDir
    File "/oname=$PLUGINSDIR\atualiza-path.exe" "${PATHTOOL}"
    ExecWait '"$PLUGINSDIR\atualiza-path.exe" add "$INSTDIR"' $0
    StrCmp $0 "0" path_added
    StrCmp $0 "2" path_done
    DetailPrint "The PATH could not be changed: run $INSTDIR\atualiza-cli.exe by its full name."
    Goto path_done
path_added:
    WriteRegDWORD HKLM "${KEY_UNINSTALL}" "PathAdded" 1
path_done:
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
SectionEnd

Section "Uninstall"
    SetRegView 64
    ReadRegDWORD $1 HKLM "${KEY_UNINSTALL}" "PathAdded"
    StrCmp $1 "1" 0 path_done
    InitPluginsDir
    File "/oname=$PLUGINSDIR\atualiza-path.exe" "${PATHTOOL}"
    ExecWait '"$PLUGINSDIR\atualiza-path.exe" remove "$INSTDIR"'
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
path_done:
    DeleteRegKey HKLM "${KEY_UNINSTALL}"
    SetShellVarContext all
    Delete "$SMPROGRAMS\atualiza.lnk"
    SetShellVarContext current
    Delete "$INSTDIR\atualiza.exe"
    Delete "$INSTDIR\atualiza-cli.exe"
    Delete "$INSTDIR\LEIA-ME.txt"
    Delete "$INSTDIR\desinstalar.exe"
    RMDir "$INSTDIR"
SectionEnd
