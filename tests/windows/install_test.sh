#!/usr/bin/env bash
# The installer under Wine, silently: atualiza.exe lands in Program Files and runs from there,
# its folder is on the system PATH once; the uninstaller takes both back.
#   install_test.sh SETUP.exe   (ATUALIZA_WINE_DIR names the prefix)
set -euo pipefail
setup=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix="$ATUALIZA_WINE_DIR/prefix"
dir="$prefix/drive_c/Program Files/atualiza"
run() { timeout 120 "$here/wine-run.sh" "$@" </dev/null; }
fail() { echo "FAIL: $*" >&2; exit 1; }
path_value() {
    run reg query 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment' /v Path |
        tr -d '\r' | sed -n 's/.*REG_[A-Z_]*SZ *//p'
}
# Waits (bounded) for a condition: the uninstaller goes on in a copy of itself.
wait_for() { for _ in $(seq 150); do eval "$1" && return 0; sleep 0.2; done; return 1; }

before=$(path_value)
run "$setup" /S
wait_for '[ -f "$dir/atualiza.exe" ] && [ -f "$dir/desinstalar.exe" ]' || fail "nothing installed"
[ -f "$dir/LEIA-ME.txt" ] || fail "no LEIA-ME.txt"
after=$(path_value)
[ "$after" = "$before;C:\\Program Files\\atualiza" ] || fail "PATH after install: $after"
version=$(run 'C:\Program Files\atualiza\atualiza.exe' --version | tr -d '\r')
case "$version" in "atualiza 0.1.0, firmware "*) ;; *) fail "the installed tool says: $version" ;; esac
# Installed twice, the folder is on the PATH once.
run "$setup" /S
wait_for '[ "$(path_value)" = "$after" ]' || fail "PATH after a second install: $(path_value)"

run 'C:\Program Files\atualiza\desinstalar.exe' /S
wait_for '[ ! -e "$dir" ]' || fail "the folder is still there: $(ls "$dir")"
[ "$(path_value)" = "$before" ] || fail "PATH after uninstall: $(path_value)"
echo "ok: installed, on the PATH, uninstalled"
