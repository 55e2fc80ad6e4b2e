#!/usr/bin/env bash
# The installer under Wine, silently: atualiza.exe (the window, a window program) and
# atualiza-cli.exe (the command line, a console program) land in Program Files, the command line
# runs from there, the folder is on the system PATH once and the window has its Start-menu
# shortcut (all users); the uninstaller takes all of it back. Every other PATH entry
# stays as it was and where it was, with a PATH longer than the installer's own strings (1024
# characters) and with one that holds the folder already (which the uninstaller then leaves).
#   install_test.sh SETUP.exe   (ATUALIZA_WINE_DIR names the prefix)
set -euo pipefail
setup=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix="$ATUALIZA_WINE_DIR/prefix"
dir="$prefix/drive_c/Program Files/atualiza"
env_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
run() { timeout 120 "$here/wine-run.sh" "$@" </dev/null; }
fail() { echo "FAIL: $*" >&2; exit 1; }
path_value() {
    run reg query "$env_key" /v Path | tr -d '\r' | sed -n 's/.*REG_[A-Z_]*SZ *//p'
}
set_path() { run reg add "$env_key" /v Path /t REG_EXPAND_SZ /d "$1" /f >/dev/null; }
# Waits (bounded) for a condition: the uninstaller goes on in a copy of itself.
wait_for() { for _ in $(seq 150); do eval "$1" && return 0; sleep 0.2; done; return 1; }
# The all-users Start menu, where Wine keeps it.
shortcut="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/atualiza.lnk"
# Whether a shortcut leads to the installed window program (its path, in the link's ANSI or
# UTF-16 strings).
leads_to_window() {
    python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read().lower()
target = "program files\\atualiza\\atualiza.exe"
sys.exit(0 if target.encode() in data or target.encode("utf-16-le") in data else 1)
PY
}

original=$(path_value)
trap 'set_path "$original" || true' EXIT

# Over 2000 characters, with entries the system expands itself.
long='%SystemRoot%\system32;%SystemRoot%;%SystemRoot%\system32\wbem'
n=0
while [ ${#long} -lt 2000 ]; do
    n=$((n + 1))
    long="$long;C:\\Ferramentas da loja\\programa número $n\\bin"
done
# The folder already there, spelled otherwise, between two others and before an empty entry.
holds='C:\Windows;c:\program files\ATUALIZA\;;C:\Ferramentas'

for given in "$long" "$holds"; do
    set_path "$given"
    # As reg.exe shows it (the console's code page): the same form before and after.
    before=$(path_value)
    [ ${#before} -ge ${#given} ] || fail "the test could not set the PATH: $before"
    run "$setup" /S
    wait_for '[ -f "$dir/atualiza.exe" ] && [ -f "$dir/atualiza-cli.exe" ] && [ -f "$dir/desinstalar.exe" ]' ||
        fail "nothing installed: $(ls "$dir" 2>&1)"
    [ "$(python3 "$here/pe_subsystem.py" "$dir/atualiza.exe")" = 2 ] ||
        fail "the installed atualiza.exe is no window program"
    [ "$(python3 "$here/pe_subsystem.py" "$dir/atualiza-cli.exe")" = 3 ] ||
        fail "the installed atualiza-cli.exe is no console program"
    [ -f "$shortcut" ] || fail "no Start-menu shortcut: $(ls "$(dirname "$shortcut")" 2>&1)"
    leads_to_window "$shortcut" || fail "the Start-menu shortcut does not lead to atualiza.exe"
    grep -q "NUNCA feche a janela" "$dir/LEIA-ME.txt" || fail "LEIA-ME.txt lacks the console warning"
    after=$(path_value)
    if [ "$given" = "$holds" ]; then
        [ "$after" = "$before" ] || fail "PATH after install, the folder already on it: $after"
    else
        [ "$after" = "$before;C:\\Program Files\\atualiza" ] ||
            fail "PATH after install (${#before} characters before, ${#after} after): $after"
        version=$(run 'C:\Program Files\atualiza\atualiza-cli.exe' --version | tr -d '\r')
        case "$version" in "atualiza 0.1.0, firmware "*) ;; *) fail "the installed tool says: $version" ;; esac
        # Installed twice, the folder is on the PATH once.
        run "$setup" /S
        wait_for '[ "$(path_value)" = "$after" ]' || fail "PATH after a second install: $(path_value)"
    fi

    run 'C:\Program Files\atualiza\desinstalar.exe' /S
    wait_for '[ ! -e "$dir" ]' || fail "the folder is still there: $(ls "$dir")"
    [ ! -e "$shortcut" ] || fail "the Start-menu shortcut is still there"
    wait_for '[ "$(path_value)" = "$before" ]' ||
        fail "PATH after uninstall (${#before} characters before): $(path_value)"
done
echo "ok: both programs installed, the window in the Start menu, on the PATH, uninstalled; a PATH of ${#long} characters and one that held the folder kept whole"
