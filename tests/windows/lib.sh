# Sourced by the Windows end-to-end cases (e2e.sh): atualiza-cli.exe under Wine against the Linux
# printer emulator over RFC 2217. What a case needs comes from the build, in the environment
# (tests/windows/CMakeLists.txt):
#   ATUALIZA_WINE_DIR             the prefix wine-prefix.sh made: COM1..COM8 are the links
#                                 $ATUALIZA_WINE_DIR/ports/comN (absent: no such port)
#   E2E_EXE, E2E_SIM              atualiza-cli.exe (the command line), and the Linux atualiza-sim
#   E2E_WINDOW_EXE                atualiza.exe (the window)
#   E2E_IMAGE                     the image file the build embedded
#   E2E_TOOL_VERSION              the build's own version
#   E2E_FIRMWARE_VERSION          the version that image reports
#   E2E_SECONDS                   the case's time (ctest's limit less a margin to clean up)
# Every wait is bounded in count and time; every process started here is stopped by its own id.
# bash only (arrays, ${var//}).

e2e_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v jq >/dev/null || { echo "lib.sh: jq is missing (package jq)" >&2; exit 1; }
export ATUALIZA_TEST_IMAGE=1
: "${ATUALIZA_WINE_DIR:?the Wine prefix (wine-prefix.sh)}" "${E2E_EXE:?}" "${E2E_SIM:?}"
: "${E2E_IMAGE:?}" "${E2E_TOOL_VERSION:?}" "${E2E_FIRMWARE_VERSION:?}" "${E2E_WINDOW_EXE:?}"

case_name=
work=
rc=
run_pid=
addr=
declare -A sim_pid=() # the emulators, by name
run_pids=()           # every Wine run started in the background
port_links=()         # the prefix's COM links a case made (port_link)
e2e_end=

# e2e_begin CASE: a scratch folder, removed at the end with everything the case started.
e2e_begin() {
    case_name=$1
    work=$(mktemp -d /tmp/atualiza-win-e2e.XXXXXX)
    e2e_end=$((SECONDS + ${E2E_SECONDS:-280}))
    trap e2e_cleanup EXIT
}

e2e_cleanup() {
    local p
    for p in "${run_pids[@]}" "${sim_pid[@]}"; do
        stop_pid "$p" TERM
    done
    for p in "${port_links[@]}"; do
        port_unlink "$p"
    done
    rm -rf "$work"
}

# stop_pid PID SIGNAL: the signal, at most 5 s for it to end, then SIGKILL; reaped.
stop_pid() {
    kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null || true; return 0; }
    kill -"$2" "$1" 2>/dev/null
    local n=0
    while kill -0 "$1" 2>/dev/null && [ $n -lt 100 ]; do
        pause 0.05
        n=$((n + 1))
    done
    kill -0 "$1" 2>/dev/null && kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null || true
}

fail() {
    echo "FAIL ($case_name): $*" >&2
    local f
    for f in "$work"/out "$work"/err; do
        [ -f "$f" ] || continue
        echo "--- $f" >&2
        cut -c1-400 "$f" | grep -v '"progress"' >&2 || true
    done
    exit 1
}

# pause SECONDS: a pause that starts no process (a read that times out on a pipe nothing is
# written to), so that a wait through a whole update costs next to nothing.
exec {e2e_pause_fd}<> <(:)
pause() { read -rt "$1" -u "$e2e_pause_fd" _ || true; }

# wait_for SECONDS WHAT TEST...: polls TEST until it holds, first every 50 ms, then less often
# (at most every 0.4 s); fails naming WHAT once SECONDS have passed (or as many polls as fit in
# them at 50 ms, whichever comes first).
wait_for() {
    local limit=$1 what=$2
    shift 2
    local end=$((SECONDS + limit)) n=0 polls=$((limit * 20)) step=0.05
    until "$@"; do
        n=$((n + 1))
        if [ $n -gt $polls ] || [ $SECONDS -gt $end ]; then
            fail "waited $limit s for $what"
        fi
        pause $step
        case $n in 20) step=0.1 ;; 40) step=0.2 ;; 60) step=0.4 ;; esac
    done
}

# Tests for wait_for.
has_line() { [ -f "$1" ] && grep -qF -- "$2" "$1"; } # FILE TEXT
ended() { ! kill -0 "$1" 2>/dev/null; }             # PID
# Polled, so read with grep and sed (a jq start costs twenty times as much), from the emulator's
# report as it writes it: indented, one key a line, replaced whole on every change.
# sim_at_least NAME KEY N: the report gives the number KEY as N or more.
sim_at_least() {
    local v
    v=$(sed -n "s/^    \"$2\": \([0-9]*\),\{0,1\}\$/\1/p" "$work/$1.report.json" 2>/dev/null)
    [ -n "$v" ] && [ "$v" -ge "$3" ]
}
# sim_saw NAME KIND: the emulator took a frame of that kind (identify, version, block, ...).
sim_saw() { grep -qF "\"kind\": \"$2\"" "$work/$1.report.json" 2>/dev/null; }

# sim_start NAME [SCENARIO-JSON]: an emulator on a free loopback port; its address goes to
# $addr. Its files are $work/NAME.*: the report NAME.report.json, the received image NAME.bin.
sim_start() {
    local name=$1 scenario=()
    if [ -n "${2:-}" ]; then
        printf '%s\n' "$2" >"$work/$name.scenario.json"
        scenario=(--scenario "$work/$name.scenario.json")
    fi
    "$E2E_SIM" --quiet --timeout $((e2e_end - SECONDS + 10)) --report "$work/$name.report.json" \
        --image-out "$work/$name.bin" "${scenario[@]}" >"$work/$name.address" \
        2>"$work/$name.err" &
    sim_pid[$name]=$!
    wait_for 10 "the emulator $name to listen" sim_listening "$name"
    # shellcheck disable=SC2034 # the cases' to read
    addr=$(head -n 1 "$work/$name.address")
}
sim_listening() {
    [ -s "$work/$1.address" ] && return 0
    ended "${sim_pid[$1]}" && fail "the emulator $1 did not start: $(cat "$work/$1.err")"
    return 1
}

# sim_version NAME: the version text the emulator sent in its version reply (bytes 1..9 up to
# the first zero), read from its own report.
sim_version() {
    local hex b ch text=
    hex=$(jq -r 'first(.replies[]? | select(.frame == "version" and .sent)) | .bytes' \
        "$work/$1.report.json") || fail "the emulator $1 left no report"
    read -ra hex <<<"$hex"
    for b in "${hex[@]:1:9}"; do
        [ "$b" != 00 ] || break
        printf -v ch '%b' "\\x$b"
        text+=$ch
    done
    echo "$text"
}

# The Windows program, run as PROGRAM (E2E_EXE unless a case names a copy). Its stdout and
# stderr go to $work/out and $work/err; no run outlives the case's own time.
program=$E2E_EXE
run_limit() { # the seconds left to the case, less 5 to report and clean up
    local left=$((e2e_end - SECONDS - 5))
    [ $left -gt 0 ] || fail "no time left for another run"
    echo $left
}

# win_run ARGS...: atualiza-cli.exe with a deadline; its exit code goes to $rc.
win_run() {
    local limit
    limit=$(run_limit)
    set +e
    timeout -k 5 "$limit" "$e2e_here/wine-run.sh" "$program" "$@" >"$work/out" 2>"$work/err" \
        </dev/null
    rc=$?
    set -e
}

# win_start ARGS...: the same in the background ($run_pid); win_wait ends it. No --kill-after:
# timeout would arm it on the Ctrl-C it passes on, and kill a run that rightly goes on.
win_start() {
    local limit
    limit=$(run_limit)
    rm -f "$work/out" "$work/err"
    timeout "$limit" "$e2e_here/wine-run.sh" "$program" "$@" >"$work/out" 2>"$work/err" \
        </dev/null &
    run_pid=$!
    run_pids+=("$run_pid")
}

# win_interrupt: one Ctrl-C: SIGINT, which Wine makes the console's, to the program's own process
# (timeout's child: wine-run.sh execs it), once. Not through timeout, which would pass it to the
# program and then to its whole process group again: two Ctrl-C, and the workers a fleet passes
# its stop on to would have it from outside too.
win_interrupt() {
    local child
    read -r child _ <"/proc/$run_pid/task/$run_pid/children" || true
    [ -n "${child:-}" ] || fail "atualiza-cli.exe has no process to interrupt"
    kill -INT "$child"
}

# win_wait [SECONDS]: the background run's end, within SECONDS (else the case's time left); its
# exit code goes to $rc.
win_wait() {
    local limit=${1:-}
    [ -n "$limit" ] || limit=$(run_limit)
    wait_for "$limit" "atualiza-cli.exe to end" ended "$run_pid"
    set +e
    wait "$run_pid"
    rc=$?
    set -e
}

# wine_cmd COMMAND-LINE: a line of Wine's cmd.exe, bounded; its exit code is returned.
wine_cmd() { timeout -k 5 60 "$e2e_here/wine-run.sh" cmd /c "$1" >/dev/null 2>&1 </dev/null; }

# port_link N TARGET: the prefix's COMn leads to TARGET until port_unlink N (or the case's end).
# The links are the prefix's, shared by every test: a case that makes one holds that port's
# RESOURCE_LOCK (tests/windows/CMakeLists.txt).
port_link() {
    ln -sfn "$2" "$ATUALIZA_WINE_DIR/ports/com$1"
    port_links+=("$1")
}
port_unlink() { rm -f "$ATUALIZA_WINE_DIR/ports/com$1"; }

# The plain checks on the last run.
expect_rc() { [ "$rc" -eq "$1" ] || fail "exit $rc, expected $1"; }
expect_out() { grep -qF -- "$1" "$work/out" || fail "stdout lacks: $1"; }
expect_err() { grep -qF -- "$1" "$work/err" || fail "stderr lacks: $1"; }
# expect_no_word WORD out|err: the word (any case, whole: "Windows" is not "window") is absent.
expect_no_word() { if grep -qiw -- "$1" "$work/$2"; then fail "$2 speaks of: $1"; fi; }

# The JSON lines of the last run (--json): stdout must be JSON objects, each an event. A filter
# is KEY=VALUE (the value as written: a string's text, or a number, true, null) or KEY~TEXT (the
# value's text contains TEXT).
#   json_count lines FILTER...   how many lines match every filter
#   json_count rows FILTER...    how many rows of the one summary's "printers" match
json_count() {
    jq -n --arg what "$1" '
        def text: if type == "string" then . else tojson end;
        def holds($f): ($f | capture("^(?<k>[a-z_]+)(?<op>[=~])(?<v>.*)$")) as $m
            | has($m.k) and (.[$m.k] | text
                | if $m.op == "=" then . == $m.v else contains($m.v) end);
        [inputs] as $lines
        | if all($lines[]; type == "object" and has("event")) | not
          then error("a stdout line is no event") else . end
        | if $what == "rows" then
              [$lines[] | select(.event == "summary")]
              | if length != 1 then error("\(length) summary lines, not one")
                else .[0].printers end
          else $lines end
        | [.[] | select(. as $o | all($ARGS.positional[]; . as $f | $o | holds($f)))] | length
    ' "$work/out" --args "${@:2}"
}

# expect_json N lines|rows FILTER...: exactly N such lines or rows.
expect_json() {
    local want=$1 what=$2 got
    shift 2
    got=$(json_count "$what" "$@") || fail "stdout is no set of JSON events"
    [ "$got" -eq "$want" ] || fail "$got $what with $*, expected $want"
}

# expected_image: the image the build embedded as a printer must hold it, padded with 0xFF to
# whole 1020-byte blocks, in $work/expected.bin. expect_image NAME compares the emulator's.
expected_image() {
    local size blocks
    size=$(stat -c %s "$E2E_IMAGE")
    blocks=$(((size + 1019) / 1020))
    {
        cat "$E2E_IMAGE"
        head -c $((blocks * 1020 - size)) /dev/zero | tr '\0' '\377'
    } >"$work/expected.bin"
}
expect_image() {
    [ -f "$work/expected.bin" ] || expected_image
    cmp "$work/expected.bin" "$work/$1.bin" || fail "the printer $1 received another image"
}

# seconds_since START: the wall seconds from a $EPOCHREALTIME, one decimal.
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# expect_subsystem FILE NUMBER: the subsystem FILE's PE header names (2 window, 3 console).
expect_subsystem() {
    local got
    got=$(python3 "$e2e_here/pe_subsystem.py" "$1") || fail "cannot read the PE header of $1"
    [ "$got" = "$2" ] || fail "$1: subsystem $got, expected $2"
}
