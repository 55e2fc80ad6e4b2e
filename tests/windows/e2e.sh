#!/usr/bin/env bash
# atualiza.exe under Wine against the Linux printer emulator over RFC 2217, one case per run:
#   e2e.sh CASE ATUALIZA_EXE ATUALIZA_SIM SOURCE_DIR
# Needs ATUALIZA_WINE_DIR (the shared prefix, tests/windows/wine-prefix.sh).
set -euo pipefail
case_name=$1
exe=$2
sim_bin=$3
src=$4
here=$(cd "$(dirname "$0")" && pwd)
export ATUALIZA_TEST_IMAGE=1
work=$(mktemp -d /tmp/atualiza-win-e2e.XXXXXX)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($case_name): $*" >&2
    for f in "$work"/out "$work"/err; do [ -f "$f" ] && { echo "--- $f" >&2; cut -c1-400 "$f" | grep -v '"progress"' >&2 || true; }; done
    exit 1
}

# Starts the emulator, with a scenario when given; its address goes to $addr.
start_sim() {
    local scenario=()
    if [ -n "${1:-}" ]; then
        printf '%s\n' "$1" >"$work/scenario.json"
        scenario=(--scenario "$work/scenario.json")
    fi
    "$sim_bin" --quiet --timeout 300 --report "$work/report.json" --image-out "$work/image.bin" \
        "${scenario[@]}" >"$work/address" &
    sim_pid=$!
    for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
    addr=$(head -n 1 "$work/address")
    [ -n "$addr" ] || fail "the emulator did not start"
}

# Runs atualiza.exe with a time limit; its exit code goes to $rc.
tool() {
    set +e
    timeout 280 "$here/wine-run.sh" "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    set -e
}

expect_rc() { [ "$rc" -eq "$1" ] || fail "exit $rc, expected $1"; }
expect_out() { grep -qF -- "$1" "$work/out" || fail "stdout lacks: $1"; }
expect_err() { grep -qF -- "$1" "$work/err" || fail "stderr lacks: $1"; }
# The word $1 (any case, a whole word: "Windows" is not "window") is nowhere in file $2.
expect_no_word() { if grep -qiw -- "$1" "$work/$2"; then fail "$2 speaks of: $1"; fi; }

case "$case_name" in
version_and_usage)
    tool --version
    expect_rc 0
    expect_out "atualiza 0.1.0, firmware 02.60.05, test build (emulator only)"
    # This build has no window: neither the usage nor the help may offer one.
    tool updte
    expect_rc 2
    expect_err "Usage: atualiza probe"
    expect_no_word window err
    tool # no words: the usage, never a window
    expect_rc 2
    expect_err "no command"
    expect_err "Usage: atualiza probe"
    expect_no_word window err
    tool --help
    expect_rc 0
    expect_out "Exit codes:"
    expect_out "COM12"
    expect_no_word window out
    expect_no_word /dev/ttyUSB0 out
    tool update --port COM1 --port
    expect_rc 2
    ;;
probe)
    start_sim
    tool probe --port "$addr"
    expect_rc 0
    expect_out "impressora encontrada, versão 02.10.00"
    expect_out "velocidade 115200 bit/s"
    ;;
update_json)
    start_sim
    start=$(date +%s.%N)
    tool update --port "$addr" --yes --json --trace "$work/trace.txt"
    end=$(date +%s.%N)
    expect_rc 0
    expect_out '"outcome":"updated"'
    # The whole image, byte for byte, as the build embedded it: the source file padded with 0xFF
    # to whole 1020-byte blocks.
    size=$(stat -c %s "$src/src/firmware/placeholder.bin")
    blocks=$(((size + 1019) / 1020))
    { cat "$src/src/firmware/placeholder.bin"; head -c $((blocks * 1020 - size)) /dev/zero | tr '\0' '\377'; } >"$work/expected.bin"
    cmp "$work/expected.bin" "$work/image.bin" || fail "the printer received another image"
    grep -q "send " "$work/trace.txt" || fail "the trace has no frames"
    echo "update under Wine: $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s wall, $(grep -o '"seconds":[0-9.]*' "$work/out")"
    ;;
refused_block)
    start_sim '{"replies":[{"frame":"block","index":2,"reply":"nak4"}]}'
    tool update --port "$addr" --yes
    expect_rc 6
    expect_out "Erro: Erro ao transferir arquivo [3]."
    expect_out "transfer-error"
    ;;
silent_printer)
    start_sim '{"replies":[{"frame":"identify","reply":"silence","count":0}]}'
    tool probe --port "$addr"
    expect_rc 3
    expect_out "nenhuma impressora suportada respondeu"
    ;;
stops)
    # Before the confirmation a Ctrl-C ends the run...
    start_sim '{"replies":[{"frame":"identify","reply":"silence","count":0}]}'
    timeout 280 "$here/wine-run.sh" "$exe" probe --port "$addr" >"$work/out" 2>"$work/err" </dev/null &
    run_pid=$!
    sleep 3
    kill -INT "$run_pid" # timeout passes it on to Wine, which makes it a console Ctrl-C
    for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$run_pid" 2>/dev/null && fail "a Ctrl-C before the confirmation did not end the run"
    set +e
    wait "$run_pid"
    rc=$?
    set -e
    [ "$rc" -ne 0 ] || fail "a run ended by Ctrl-C exits 0"
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    # ...from the confirmation on it is refused, said once, and the transfer goes on to its end.
    start_sim
    timeout 280 "$here/wine-run.sh" "$exe" update --port "$addr" --yes --json >"$work/out" \
        2>"$work/err" </dev/null &
    run_pid=$!
    for _ in $(seq 600); do grep -q '"answer":"yes"' "$work/out" && break; sleep 0.1; done
    grep -q '"answer":"yes"' "$work/out" || fail "the confirmation was not answered"
    sleep 2
    kill -INT "$run_pid"
    set +e
    wait "$run_pid"
    rc=$?
    set -e
    expect_rc 0
    expect_err "atualiza: a transferência não pode ser interrompida; aguarde o fim."
    expect_out '"outcome":"updated"'
    ;;
port_errors)
    tool probe --port COM4 # mapped to a link that leads nowhere (Wine: "not a serial port")
    expect_rc 3
    expect_err "Windows error"
    expect_out "Erro ao abrir porta COM4."
    tool probe --port COM12 # not a name of the prefix: an address of its own
    expect_rc 3
    expect_err "COM12"
    ATUALIZA_COM2= tool probe --port COM2
    expect_rc 3
    expect_err "no device"
    tool probe --port rfc2217://127.0.0.1:1 # nobody listens
    expect_rc 3
    expect_err "the network serial server does not answer"
    tool probe --port COM1 --trace NUL # a device, never a trace file
    expect_rc 2
    expect_err "not a regular file"
    ;;
*)
    echo "e2e.sh: no case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name"
