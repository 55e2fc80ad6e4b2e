#!/bin/sh
# Runs a Windows program under Wine, safely: in the prefix that ATUALIZA_WINE_DIR names (made by
# wine-prefix.sh, COM ports pointed at the test's own links), inside a private mount namespace
# where each of the machine's own serial devices is /dev/null, so that no Wine process can ever
# reach them (on these machines the first is the console). Used as CMake's cross-compiling
# emulator.
#   wine-run.sh PROGRAM.exe [ARGS...]
set -eu
dir=${ATUALIZA_WINE_DIR:?ATUALIZA_WINE_DIR: the folder wine-prefix.sh made}
[ -f "$dir/ready" ] || { echo "wine-run.sh: $dir is no ready Wine prefix" >&2; exit 125; }
export WINEPREFIX="$dir/prefix" WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
export WINESERVER=/usr/lib/wine/wineserver
# No display unless a test names the one it made (ATUALIZA_WINE_DISPLAY): never the developer's.
unset DISPLAY WAYLAND_DISPLAY
[ -z "${ATUALIZA_WINE_DISPLAY:-}" ] || export DISPLAY="$ATUALIZA_WINE_DISPLAY"
exec unshare -m sh -c 'for f in /dev/ttyS*; do [ -e "$f" ] && mount --bind /dev/null "$f"; done
exec /usr/lib/wine/wine64 "$@"' wine-run "$@"
