#!/usr/bin/env bash
# The installer under Wine, silently: atualiza.exe lands in Program Files and runs from there,
# its folder is on the system PATH once; the uninstaller takes both back. Every other PATH entry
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
    wait_for '[ -f "$dir/atualiza.exe" ] && [ -f "$dir/desinstalar.exe" ]' || fail "nothing installed"
    grep -q "NUNCA feche a janela" "$dir/LEIA-ME.txt" || fail "LEIA-ME.txt lacks the console warning"
    after=$(path_value)
    if [ "$given" = "$holds" ]; then
        [ "$after" = "$before" ] || fail "PATH after install, the folder already on it: $after"
    else
        [ "$after" = "$before;C:\\Program Files\\atualiza" ] ||
            fail "PATH after install (${#before} characters before, ${#after} after): $after"
        version=$(run 'C:\Program Files\atualiza\atualiza.exe' --version | tr -d '\r')
        case "$version" in "atualiza 0.1.0, firmware "*) ;; *) fail "the installed tool says: $version" ;; esac
        # Installed twice, the folder is on the PATH once.
        run "$setup" /S
        wait_for '[ "$(path_value)" = "$after" ]' || fail "PATH after a second install: $(path_value)"
    fi

    run 'C:\Program Files\atualiza\desinstalar.exe' /S
    wait_for '[ ! -e "$dir" ]' || fail "the folder is still there: $(ls "$dir")"
    wait_for '[ "$(path_value)" = "$before" ]' ||
        fail "PATH after uninstall (${#before} characters before): $(path_value)"
done
echo "ok: installed, on the PATH, uninstalled; a PATH of ${#long} characters and one that held the folder kept whole"
