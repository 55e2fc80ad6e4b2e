#!/usr/bin/env bash
# The window (atualiza.exe) under Wine, on an X server of its own (Xvfb) and in a Wine prefix of
# its own, against the Linux printer emulator: one case a function (case_NAME), each its own ctest
# test (tests/windows/CMakeLists.txt lists the functions found here).
#   window.sh CASE
# The window is looked at from inside Wine by the driver (WindowDriver.cpp: rects, texts, the
# lamp's pixel, the boxes) and handled as an operator and the desktop would, through X, by the
# X operator (tests/window_x11/X11Operator.cpp: clicks, keys, the close button, _NET_WM_PING).
# The X operator also plays the least of a window manager: it draws no frame, so Wine's X window
# is the client area at the window's screen position, but it keeps each window's WM_STATE, which
# Wine waits for (up to seconds, its window not served meanwhile) each time it shows or hides one.
# COM1..COM8 are set by ATUALIZA_COMn: an emulator's address, or nothing there.
set -euo pipefail
# shellcheck source=tests/windows/lib.sh
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LC_MESSAGES
: "${WINDOW_DRIVER:?the Windows driver (win_window_driver)}" "${X11_OPERATOR:?the Linux x11_operator}"

# On a failure, what the case saw besides the program's output: its steps in time, the driver's
# lines, the lamp and the pings.
eval "lib_$(declare -f fail)"
fail() {
    local f
    for f in marks drive.log lamps ping; do
        [ -f "$work/$f" ] || continue
        echo "--- $f" >&2
        tail -n 40 "$work/$f" >&2
    done
    lib_fail "$@"
}
# mark WHAT: a step of the case, with the seconds since the case began.
mark() { echo "$(seconds_since "$case_start") $*" >>"$work/marks"; }
case_start=$EPOCHREALTIME

title="TALVIK TECNOLOGIA"
# The desktop's ping: a window that answers within 100 ms looks alive. A window thread that
# waits on the printer misses every ping of a pause (seconds), and one that stalls its turns
# answers a good part of them late (a 200 ms stall a block: over a quarter); a loaded machine
# delays some answers (Wine making a box's window, the window's turn beside the other tests),
# so the test fails on a ping lost, any ping past a second (as the Linux window's test), or more
# than 15 % of them past 100 ms. The figures are printed; the 100 ms aim is a benchmark's.
ping_aim_ms=100
ping_limit_ms=1000
ping_slow_percent=15
display=
prefix_made=
xvfb_pid=
wm_pid=
pinger_pid=
said= # what the last drive printed

# window_begin CASE: a scratch folder, an X server and a Wine prefix, all of them the case's.
window_begin() {
    e2e_begin "$1"
    trap window_cleanup EXIT
    # Xvfb takes the first free display and names it on descriptor 9 once it accepts clients.
    # The desktop's side (the X server, its manager, the pings) goes ahead of the programs on a
    # loaded machine, as the emulated printers do: what the pings time is the window's answer.
    nice -n -5 Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp -br 9>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    # The window and its prefix's server run as the other programs do: the emulated printers of
    # the tests beside them (ahead of every program) must keep their reply times.
    prefix_made=1 # from here on its server is stopped at the end, however far it got
    "$e2e_here/wine-prefix.sh" start "$work/wine" >"$work/prefix.log" 2>&1 ||
        fail "no Wine prefix: $(tail -n 3 "$work/prefix.log")"
    wait_for 20 "Xvfb to name its display" xvfb_ready
    display=:$(head -n 1 "$work/display")
    nice -n -5 "$X11_OPERATOR" "$display" wm >"$work/wm.log" 2>&1 </dev/null &
    wm_pid=$!
    wait_for 10 "the window manager" wm_ready
    export ATUALIZA_WINE_DIR=$work/wine ATUALIZA_WINE_DISPLAY=$display
}
xvfb_ready() {
    [ -s "$work/display" ] && return 0
    ended "$xvfb_pid" && fail "Xvfb did not start: $(tail -n 3 "$work/xvfb.log")"
    return 1
}
wm_ready() {
    has_line "$work/wm.log" managing && return 0
    ended "$wm_pid" && fail "no window manager: $(cat "$work/wm.log")"
    return 1
}

window_cleanup() {
    local p
    for p in "${run_pids[@]}" $pinger_pid $wm_pid; do
        stop_pid "$p" TERM
    done
    [ -z "$prefix_made" ] || "$e2e_here/wine-prefix.sh" stop "$work/wine" || true
    [ -z "$xvfb_pid" ] || stop_pid "$xvfb_pid" TERM
    e2e_cleanup
}

# drive ARGS...: the driver, bounded; what it printed goes to $said (and the case's log).
drive() {
    local status=0
    mark "drive $*"
    said=$(timeout -k 5 60 "$e2e_here/wine-run.sh" "$WINDOW_DRIVER" "$@" </dev/null) || status=$?
    printf '%s\n' "$said" | sed "s/^/[drive $1] /" >>"$work/drive.log"
    return $status
}
# The window's check lines for wait_for: drive_says WORDS ARGS...: the driver's output has WORDS.
drive_says() {
    local words=$1
    shift
    drive "$@" || true
    [[ "$said" == *"$words"* ]]
}
x11() {
    mark "x11 $*"
    timeout -k 5 30 "$X11_OPERATOR" "$display" "$@" </dev/null
}

# click ID: a left click at the middle of the control, through X.
click() {
    drive where "$1" || fail "no control $1: $said"
    local x y
    read -r x y <<<"$said"
    x11 click "$x" "$y"
}

# choose LIST ITEM: as an operator picks an entry: a click on the list opens it, a click on the
# entry chooses it.
choose() {
    click "$1"
    drive item "$1" "$2" 10 || fail "$1's open list has no $2 to click: $said"
    local x y
    read -r x y <<<"$said"
    x11 click "$x" "$y"
}

# start_window COM1 [COM2]: the window with COM1 (and COM2) at those addresses, the other ports
# absent; returns once it is on the screen.
start_window() {
    local limit
    limit=$(run_limit)
    ATUALIZA_COM1=$1 ATUALIZA_COM2=${2:-} ATUALIZA_COM3='' ATUALIZA_COM4='' ATUALIZA_COM5='' \
        ATUALIZA_COM6='' ATUALIZA_COM7='' ATUALIZA_COM8='' \
        timeout "$limit" "$e2e_here/wine-run.sh" "$E2E_WINDOW_EXE" \
        >"$work/out" 2>"$work/err" </dev/null &
    run_pid=$!
    run_pids+=("$run_pid")
    # A fresh prefix's first window brings up its desktop first: seconds under load.
    drive find 60 || fail "no window on the screen: $said"
}

# expect_text ID TEXT: the control shows TEXT exactly (C escapes as the driver prints them).
expect_text() {
    drive text "$1" || fail "no control $1"
    [[ "$said" == *" text=$2" && "$said" != *" text=$2"?* ]] ||
        fail "$1 shows [${said#* text=}], expected [$2]"
}
# expect_state ID STATE...: each STATE (visible=1, enabled=0, ...) holds for the control.
expect_state() {
    local id=$1 s
    shift
    drive text "$id" || fail "no control $id"
    for s in "$@"; do
        [[ " $said " == *" $s "* ]] || fail "$id is not $s: $said"
    done
}

# await_lamp SECONDS COLOUR: the lamp's changes until COLOUR holds steadily, in $work/lamps
# (milliseconds and colour a line; "hidden" is the blink's dark half).
await_lamp() {
    drive lamps "$1" "$2" || fail "the lamp never held $2: $(tr '\n' ' ' <<<"$said")"
    printf '%s\n' "$said" >"$work/lamps"
}
# watch_lamp SECONDS: the lamp's changes for that long, in $work/lamps.
watch_lamp() {
    drive lamps "$1" || fail "the lamp could not be read: $said"
    printf '%s\n' "$said" >"$work/lamps"
}
# lamp_colours: the colours shown, in order, a change a word, without the blink's dark halves.
lamp_colours() {
    awk '$1 ~ /^[0-9]+$/ && $2 != "hidden" && $2 != prev { printf "%s ", $2; prev = $2 }' \
        "$work/lamps"
}
lamp_blinked() { grep -q ' hidden$' "$work/lamps"; }

# The desktop's liveness check, from now until ping_stop: its summary in $work/ping.
ping_start() {
    x11 protocols "$title" >"$work/protocols" || fail "the window is not on X"
    grep -qx _NET_WM_PING "$work/protocols" ||
        fail "the window does not take part in _NET_WM_PING: $(tr '\n' ' ' <"$work/protocols")"
    rm -f "$work/ping.stop"
    nice -n -5 "$X11_OPERATOR" "$display" ping "$title" "$work/ping.stop" $((e2e_end - SECONDS)) \
        >"$work/ping" 2>&1 </dev/null &
    pinger_pid=$!
    mark "pings begin"
}
# ping_stop MIN: the pings end (or ended with the window); none lost, none past the limit, no
# more than a few in a hundred past the aim, and at least MIN of them sent.
ping_stop() {
    mark "pings end"
    touch "$work/ping.stop"
    wait_for 10 "the pings to end" ended "$pinger_pid"
    wait "$pinger_pid" || fail "the pings failed: $(cat "$work/ping")"
    pinger_pid=
    local pings worst lost slow
    read -r _ pings _ worst _ lost _ slow < <(grep '^pings ' "$work/ping") ||
        fail "no ping summary: $(cat "$work/ping")"
    echo "pings: $(grep '^pings ' "$work/ping")"
    [ "$lost" -eq 0 ] || fail "$lost pings unanswered: $(cat "$work/ping")"
    [ "$pings" -ge "$1" ] || fail "only $pings pings sent, expected $1 or more"
    [ "$worst" -le "$ping_limit_ms" ] || fail "a ping took $worst ms (limit $ping_limit_ms)"
    [ $((slow * 100)) -le $((pings * ping_slow_percent)) ] ||
        fail "$slow of $pings pings took more than $ping_aim_ms ms (at most $ping_slow_percent % may)"
}

# The form at 96 DPI, client coordinates: left, top, width, height; "-" for the size of a label
# whose text here is not the form's (it sizes itself to its text).
form_rects='
Bevel3      16  48 313  78
Label1      90  57 182  19
Label2      42 133 141  19
lbVersion  192 133   -   -
Led         14 132  22  20
lbMain      16   6   -   -
lbRelease    9 338   -   -
lbAguarde   17 310  77  19
ProgressBar 32 308 145  25
btEnviar   198 308 145  43
cbPorta     35  88 121  27
cbSpeedPC  171  88 110  27
StaticText1 16 162 313 127
'
# expect_layout: each control within 2 px of the form; the progress bar and "Aguarde..." hidden.
expect_layout() {
    drive rects || fail "no window to measure"
    printf '%s\n' "$said" >"$work/rects"
    local wrong
    wrong=$(awk 'NR == FNR { if (NF == 5) want[$1] = $0; next }
        $1 in want {
            seen[$1] = 1
            split(want[$1], w)
            for (i = 2; i <= 5; i++)
                if (w[i] != "-" && ($i - w[i] > 2 || w[i] - $i > 2)) {
                    print $1 " at " $2 " " $3 " " $4 " " $5 ", the form has " want[$1]
                    break
                }
        }
        END { for (n in want) if (!(n in seen)) print "no control " n }' \
        <(printf '%s\n' "$form_rects") "$work/rects")
    [ -z "$wrong" ] || fail "$wrong"
    local hidden name
    for name in ProgressBar lbAguarde; do
        grep -q "^$name .* visible=0 " "$work/rects" || fail "$name is shown at start-up"
    done
    hidden=$(grep -v -e '^ProgressBar ' -e '^lbAguarde ' "$work/rects" | grep ' visible=0 ' || true)
    [ -z "$hidden" ] || fail "hidden at start-up: $hidden"
}

box_confirm='Confirma atualização?'
box_done='Arquivo transferido com sucesso!\r\n\nDesligue e ligue a impressora para que a\r\natualização seja finalizada!'

# The form as it starts, the lamp and the version as detection finds the printer, and a port
# change through X, away to a port whose printer is off and back, with the desktop's pings
# answered throughout; then the window closes when asked.
case_form_and_detection() {
    # The printer lets its first four identify frames pass unanswered, so the yellow lamp lasts
    # some ten seconds: long enough to be seen by a driver that Wine starts slowly on a loaded
    # machine (one that answers at once is found before the first look).
    sim_start printer '{"replies":[{"frame":"identify","reply":"silence","count":4}]}'
    local printer=$addr
    sim_start off '{"cts":[{"at_ms":0,"on":false}]}'
    start_window "$printer" "$addr"
    await_lamp 60 green
    drive find
    [[ "$said" == "client 353x358 at "* ]] || fail "the client area is not 353x358: $said"
    [[ "$said" == *"sysmenu=1 minimize=0 maximize=0 sizable=0 visible=1 enabled=1"* ]] ||
        fail "a fixed window with only a close button, enabled: $said"
    # The X window is the client area, where the driver says: the clicks below land there.
    local x y
    read -r _ _ _ x <<<"${said%%$'\n'*}"
    x11 find "$title" 10 >"$work/xgeometry" || fail "the window is not on X"
    [ "$(cat "$work/xgeometry")" = "${x%,*} ${x#*,} 353 358" ] ||
        fail "X has the window at $(cat "$work/xgeometry"), Windows at $x"
    # Start-up: grey (the line opening), yellow blinking while the printer settles, then green.
    local seen
    seen=$(lamp_colours)
    [[ "$seen" =~ ^(grey )?(yellow )+green\ $ ]] || fail "the lamp showed: $seen"
    lamp_blinked || fail "the lamp never blinked before it turned green: $(cat "$work/lamps")"
    local version
    version=$(sim_version printer)
    [ "$version" = 02.10.00 ] || fail "the emulator reports $version"
    expect_text lbVersion "$version"
    expect_state btEnviar enabled=1
    expect_text cbPorta COM1
    expect_text cbSpeedPC 9600
    expect_layout
    expect_text lbMain '        Atualiza impressora para V.02.60.05\r\n            SOMENTE PX410 NET / NET-e'
    expect_text Label1 ' Porta de Comunicação '
    expect_text Label2 'Versão Detectada:'
    # The picture of the window found, for the documentation (ATUALIZA_WINDOW_SHOT=FILE.png).
    [ -z "${ATUALIZA_WINDOW_SHOT:-}" ] || x11 shot "$title" "$ATUALIZA_WINDOW_SHOT" ||
        fail "no picture of the window"

    ping_start
    choose cbPorta COM2
    expect_text cbPorta COM2
    drive nobox 0.5 || fail "a box on a port that opens: $said"
    watch_lamp 6
    seen=$(lamp_colours)
    [[ "$seen" =~ ^(grey )?red\ $ ]] || fail "on a port whose printer is off the lamp showed: $seen"
    lamp_blinked || fail "the red lamp does not blink: $(cat "$work/lamps")"
    expect_text lbVersion ''
    expect_state btEnviar enabled=0
    choose cbPorta COM1
    await_lamp 30 green
    expect_text lbVersion "$version"
    expect_state btEnviar enabled=1
    ping_stop 50

    drive close
    [ "$said" = gone ] || fail "the window stayed on a close with no update running"
    win_wait 30
    expect_rc 0
}

# The whole update through the window at the printer's pace: the boxes in their order, the window
# locked and every close refused while the printer is written, the image as the build carries it,
# and the desktop's pings answered from the click to the program's end.
case_whole_update() {
    sim_start printer
    start_window "$addr"
    await_lamp 60 green
    ping_start
    local clicked=$EPOCHREALTIME
    click btEnviar
    drive box 'Confirmação' "$box_confirm" IDYES 20 || fail "no confirmation: $said"
    # Locked while the printer restarts in update mode: "Aguarde..." and no "Atualizar".
    wait_for 30 "the window locked" drive_says "visible=1 " text lbAguarde
    expect_state btEnviar enabled=0
    # The operator tries to leave: the close button (X's request), Alt+F4 and WM_CLOSE.
    x11 close "$title"
    drive stays 1.5 || fail "the close button closed the window during the transfer"
    local x y
    drive where lbMain
    read -r x y <<<"$said"
    x11 keys "$x" "$y" Alt_L F4
    drive stays 1.5 || fail "Alt+F4 closed the window during the transfer"
    drive close
    [ "$said" = stayed ] || fail "WM_CLOSE closed the window during the transfer"
    # And a port change: the list does not open.
    click cbPorta
    if drive item cbPorta COM1 1; then
        fail "the port list opened during the transfer"
    fi
    expect_text cbPorta COM1
    wait_for 60 "the first blocks" sim_at_least printer blocks_received 3
    drive text ProgressBar
    [[ "$said" == "visible=1 enabled="*" position="* ]] || fail "no progress shown: $said"
    local position
    position=${said#* position=}
    position=${position%% *}
    [ "$position" -ge 1 ] || fail "the progress bar stays at 0 while blocks are accepted: $said"
    wait_for 150 "the end of the transfer" sim_saw printer end
    drive box 'Aviso' "$box_done" IDOK 30 || fail "no closing box: $said"
    echo "the whole update through the window: click -> success box answered in $(seconds_since "$clicked") s"
    win_wait 30
    mark "the program ended"
    expect_rc 0
    expect_image printer
    ping_stop 300
}

# A block the printer refuses: its box, and the program's end once it is answered.
case_refused_block() {
    sim_start printer '{"replies":[{"frame":"block","index":2,"reply":"nak4"}]}'
    start_window "$addr"
    await_lamp 60 green
    click btEnviar
    drive box 'Confirmação' "$box_confirm" IDYES 20 || fail "no confirmation: $said"
    drive box 'Erro' 'Erro ao transferir arquivo [3].' IDOK 90 || fail "no error box: $said"
    win_wait 30
    expect_rc 0
    sim_at_least printer blocks_received 2 || fail "the printer took fewer than two blocks"
}

name=${1:-}
if [ "$(type -t "case_$name")" != function ]; then
    echo "window.sh: no case '$name'" >&2
    exit 2
fi
window_begin "$name"
"case_$name"
echo "ok: $name"
