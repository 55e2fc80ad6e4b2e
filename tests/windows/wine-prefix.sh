#!/bin/sh
# Makes (start) or removes (stop) the Wine prefix the Windows tests share, in DIR:
#   DIR/prefix        the prefix; its registry maps COM1..COM8 to DIR/ports/comN and disables
#                     every other COM port, written BEFORE anything of Wine starts in it
#   DIR/ports/comN    links a test points at its own pseudo-terminal (absent: no such port)
#   DIR/locale        pt_BR.UTF-8 compiled for this run (LOCPATH): a Wine program run with
#                     LANG=pt_BR.UTF-8 is a Portuguese (Brazil) Windows, code page 1252 and all
#   DIR/ready         there once the prefix has booted
# The Wine server is started first and kept (-p), so that its background services belong to it
# and not to the test runner's output; stop kills it by its prefix.
#   wine-prefix.sh start|stop DIR
set -eu
cmd=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINESERVER=/usr/lib/wine/wineserver
unset DISPLAY WAYLAND_DISPLAY

in_private_ns() { # no /dev/ttyS* is reachable from what runs here
    unshare -m sh -c 'for f in /dev/ttyS*; do [ -e "$f" ] && mount --bind /dev/null "$f"; done
exec "$@"' private "$@"
}

case "$cmd" in
start)
    [ -x /usr/lib/wine/wine64 ] || { echo "wine64 is not installed" >&2; exit 1; }
    rm -rf "$dir"
    mkdir -p "$WINEPREFIX" "$dir/ports"
    {
        printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n'
        printf '[Software\\\\Wine\\\\Ports] 1700000000\n'
        n=1
        while [ $n -le 256 ]; do
            if [ $n -le 8 ]; then
                printf '"COM%d"="%s/ports/com%d"\n' $n "$dir" $n
            else
                printf '"COM%d"=""\n' $n
            fi
            n=$((n + 1))
        done
        printf '"LPT1"=""\n"LPT2"=""\n"LPT3"=""\n\n'
    } >"$WINEPREFIX/system.reg"
    # Whatever stops the making of the prefix, what Wine said is shown: on a loaded machine a
    # prefix has been seen to fail at once with nothing said.
    trap '[ -f "$dir/ready" ] || { echo "wine-prefix.sh: no prefix in $dir; Wine said:" >&2;
        tail -n 20 "$dir/wineboot.log" >&2 2>/dev/null; }' EXIT
    in_private_ns "$WINESERVER" -p </dev/null >"$dir/wineboot.log" 2>&1 ||
        echo "wine-prefix.sh: wineserver -p failed (status $?); wineboot starts one" \
            >>"$dir/wineboot.log"
    # wineboot, bounded: a prefix that does not come up in two minutes is a failure; one that
    # fails is booted once more, in case that was the load.
    booted=
    for try in 1 2; do
        in_private_ns timeout 120 /usr/lib/wine/wine64 wineboot --init \
            >>"$dir/wineboot.log" 2>&1 </dev/null && booted=1 && break
        echo "wine-prefix.sh: wineboot failed (try $try, status $?)" >>"$dir/wineboot.log"
    done
    [ -n "$booted" ] || exit 1
    # Wine gives the machine's own serial ports the COM numbers left free (here COM256): those
    # names are taken away, so that no name in this prefix leads to them.
    for link in "$WINEPREFIX"/dosdevices/com* "$WINEPREFIX"/dosdevices/lpt*; do
        [ -L "$link" ] || continue
        case $(readlink "$link") in "$dir"/ports/*) ;; *) rm -f "$link" ;; esac
    done
    # The machine's own locales are left as they are: the Portuguese one is compiled here.
    mkdir -p "$dir/locale"
    localedef -i pt_BR -f UTF-8 "$dir/locale/pt_BR.UTF-8" >/dev/null 2>&1 || true
    touch "$dir/ready"
    ;;
stop)
    [ -d "$WINEPREFIX" ] && "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$dir"
    ;;
*)
    echo "usage: wine-prefix.sh start|stop DIR" >&2
    exit 2
    ;;
esac
