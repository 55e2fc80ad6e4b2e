#!/usr/bin/env bash
# The Windows command line under Wine, one printer and then N at once (one worker process per
# port), against the Linux emulator over RFC 2217, in real time. Prints the wall time of each
# run, its ratio to the single update and the exit code.
#   bench/windows/fleet-wine.sh ATUALIZA_EXE ATUALIZA_SIM [N]   (N: 8 by default)
# Makes a Wine prefix of its own (tests/windows/wine-prefix.sh): no COM port of the machine is
# reachable.
set -euo pipefail
exe=$1
sim_bin=$2
count=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
tests=$here/../../tests/windows
export ATUALIZA_TEST_IMAGE=1
work=$(mktemp -d /tmp/atualiza-win-bench.XXXXXX)
export ATUALIZA_WINE_DIR=$work/wine
sims=()
cleanup() {
    stop_sims
    "$tests/wine-prefix.sh" stop "$ATUALIZA_WINE_DIR" || true
    rm -rf "$work"
}
trap cleanup EXIT
"$tests/wine-prefix.sh" start "$ATUALIZA_WINE_DIR" >/dev/null

# Starts `n` emulators; their addresses go to the array `addrs`.
start_sims() {
    local n=$1 i
    addrs=()
    for i in $(seq "$n"); do
        "$sim_bin" --quiet --timeout 600 --report "$work/report.$i.json" >"$work/address.$i" &
        sims+=($!)
    done
    for i in $(seq "$n"); do
        for _ in $(seq 100); do [ -s "$work/address.$i" ] && break; sleep 0.05; done
        addrs+=("$(head -n 1 "$work/address.$i")")
    done
}

stop_sims() {
    local p
    for p in "${sims[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    sims=()
}

# The machine's busy and total jiffies so far (every core), from /proc/stat.
jiffies() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }

# run LABEL N: an update of N printers at once; prints a row.
single=
run() {
    local label=$1 n=$2 ports=() a start end wall rc before after busy
    start_sims "$n"
    for a in "${addrs[@]}"; do ports+=(--port "$a"); done
    before=$(jiffies)
    start=$(date +%s.%N)
    set +e
    timeout 600 "$tests/wine-run.sh" "$exe" update "${ports[@]}" --yes --json >"$work/out" \
        2>"$work/err" </dev/null
    rc=$?
    set -e
    end=$(date +%s.%N)
    after=$(jiffies)
    stop_sims
    # Of the whole machine: Wine's server and the emulators are in it too. 100 % is one core.
    busy=$(awk -v b="$before" -v a="$after" -v cores="$(nproc)" 'BEGIN {
        split(b, x, " "); split(a, y, " "); printf "%d%%", 100 * cores * (y[1] - x[1]) / (y[2] - x[2]) }')
    wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    [ -n "$single" ] || single=$wall
    printf '%-28s %8s %8.3f %10s %6s\n' "$label" "$wall" \
        "$(awk -v a="$wall" -v b="$single" 'BEGIN { print a / b }')" "$busy" "$rc"
}

printf '%-28s %8s %8s %10s %6s\n' run "wall (s)" ratio "mean CPU" exit
run "update, 1 printer" 1
run "update, $count printers" "$count"
