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
# An English Windows unless a case asks for another (the UI language follows the locale given to
# Wine): the tool's own lines in English, whatever the caller's locale.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LC_MESSAGES
work=$(mktemp -d /tmp/atualiza-win-e2e.XXXXXX)
sim_pid=
sim_pids=() # every emulator started, stopped by its own id
cleanup() {
    local p
    for p in "${sim_pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($case_name): $*" >&2
    for f in "$work"/out "$work"/err; do [ -f "$f" ] && { echo "--- $f" >&2; cut -c1-400 "$f" | grep -v '"progress"' >&2 || true; }; done
    exit 1
}

# Starts an emulator, with a scenario when given; its address goes to $addr. A second
# argument names it: its files are $work/NAME.*, its image $work/NAME.bin.
start_sim() {
    local scenario=() name=${2:-}
    local files=$work/${name:+$name.}
    if [ -n "${1:-}" ]; then
        printf '%s\n' "$1" >"${files}scenario.json"
        scenario=(--scenario "${files}scenario.json")
    fi
    "$sim_bin" --quiet --timeout 300 --report "${files}report.json" \
        --image-out "$work/${name:-image}.bin" "${scenario[@]}" >"${files}address" &
    sim_pid=$!
    sim_pids+=("$sim_pid")
    for _ in $(seq 100); do [ -s "${files}address" ] && break; sleep 0.05; done
    addr=$(head -n 1 "${files}address")
    [ -n "$addr" ] || fail "the emulator did not start"
}

# The image the build embedded: the source file padded with 0xFF to whole 1020-byte blocks.
expected_image() {
    local size blocks
    size=$(stat -c %s "$src/src/firmware/placeholder.bin")
    blocks=$(((size + 1019) / 1020))
    { cat "$src/src/firmware/placeholder.bin"; head -c $((blocks * 1020 - size)) /dev/zero | tr '\0' '\377'; } >"$work/expected.bin"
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
    # A trace path beyond the ANSI code page (a Portuguese user folder) arrives whole.
    LC_ALL=C.UTF-8 tool probe --port "$addr" --trace "$work/relatório ção.txt"
    expect_rc 0
    expect_out "printer found, version 02.10.00"
    expect_out "speed 115200 bit/s"
    grep -q "send " "$work/relatório ção.txt" || fail "no trace under the name given"
    ;;
update_json)
    start_sim
    start=$(date +%s.%N)
    tool update --port "$addr" --yes --json --trace "$work/trace.txt"
    end=$(date +%s.%N)
    expect_rc 0
    expect_out '"outcome":"updated"'
    # The whole image, byte for byte, as the build embedded it.
    expected_image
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
    expect_out "no supported printer answered"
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
    rm -f "$work/address"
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
    expect_err "atualiza: the transfer cannot be interrupted; wait for it to end."
    expect_out '"outcome":"updated"'
    ;;
fleet_probe)
    # --all is COM1..COM8: two printers, a port whose printer keeps CTS off, five without a
    # device. Each port is probed by a worker process of its own.
    start_sim "" a
    a=$addr
    start_sim "" b
    b=$addr
    start_sim '{"cts":[{"at_ms":0,"on":false}]}' off
    off=$addr
    # The workers run the parent's own file, which stays as it is while they may start: a rename
    # is refused until the run ends (a copy, so the build's own file is never at stake).
    mkdir "$work/bin"
    cp "$exe" "$work/bin/atualiza.exe"
    rename() { timeout 60 "$here/wine-run.sh" cmd /c "ren Z:${work//\//\\}\\bin\\$1 $2" >/dev/null 2>&1 || true; }
    set +e
    ATUALIZA_COM1=$a ATUALIZA_COM2= ATUALIZA_COM3=$b ATUALIZA_COM4=$off ATUALIZA_COM5= \
        ATUALIZA_COM6= ATUALIZA_COM7= ATUALIZA_COM8= timeout 280 "$here/wine-run.sh" \
        "$work/bin/atualiza.exe" probe --all --json --wait 10 >"$work/out" 2>"$work/err" </dev/null &
    run_pid=$!
    for _ in $(seq 300); do grep -qF '"outcome":"found"' "$work/out" && break; sleep 0.1; done
    rename atualiza.exe moved.exe
    [ -f "$work/bin/atualiza.exe" ] || fail "the program was renamed while its workers ran"
    kill -0 "$run_pid" 2>/dev/null || fail "the run ended before the rename was tried"
    wait "$run_pid"
    rc=$?
    set -e
    expect_rc 0
    rename atualiza.exe moved.exe
    [ -f "$work/bin/moved.exe" ] || fail "the program could not be renamed after the run either"
    for port in COM1 COM3; do
        grep -F '"event":"result"' "$work/out" | grep -F "\"port\":\"$port\"" |
            grep -qF '"outcome":"found"' || fail "$port: no printer found"
    done
    grep -F '"event":"result"' "$work/out" | grep -F '"port":"COM4"' |
        grep -qF '"outcome":"no-printer"' || fail "COM4: not said to have no printer"
    [ "$(grep -F '"event":"result"' "$work/out" | grep -cF '"outcome":"no-device"')" -eq 5 ] ||
        fail "not five ports without a device"
    summary=$(grep -F '"event":"summary"' "$work/out") || fail "no summary"
    [ "$(grep -o '"port":"COM[1-8]"' <<<"$summary" | sort -u | wc -l)" -eq 8 ] ||
        fail "the summary does not list COM1..COM8"
    ;;
fleet_update)
    # Three printers at once: one to update, one that refuses a block, one that never answers.
    # The parent is stopped once the first two are confirmed: the stop is passed on, refused by
    # the confirmed workers, and ends the one still looking for its printer. Trace files under a
    # folder with a space in its name carry each worker's words through the command line whole.
    expected_image
    start_sim "" good
    good=$addr
    start_sim '{"replies":[{"frame":"block","index":2,"reply":"nak4"}]}' refuses
    refuses=$addr
    start_sim '{"replies":[{"frame":"identify","reply":"silence","count":0}]}' silent
    silent=$addr
    mkdir "$work/the traces"
    start=$(date +%s.%N)
    timeout 280 "$here/wine-run.sh" "$exe" update --port "$good" --port "$refuses" \
        --port "$silent" --yes --json --trace "$work/the traces/t.txt" >"$work/out" \
        2>"$work/err" </dev/null &
    run_pid=$!
    confirmed() { grep -F '"answer":"yes"' "$work/out" | grep -qF "\"port\":\"$1\""; }
    for _ in $(seq 600); do confirmed "$good" && confirmed "$refuses" && break; sleep 0.1; done
    confirmed "$good" && confirmed "$refuses" || fail "the two printers were not confirmed"
    kill -INT "$run_pid" # Wine makes it the parent's Ctrl-C
    set +e
    wait "$run_pid"
    rc=$?
    set -e
    end=$(date +%s.%N)
    expect_rc 6 # the largest of 0 (updated), 6 (transfer error) and 4 (stopped)
    result() { grep -F '"event":"result"' "$work/out" | grep -F "\"port\":\"$1\""; }
    result "$good" | grep -qF '"outcome":"updated"' || fail "the good printer was not updated"
    result "$refuses" | grep -qF '"outcome":"transfer-error"' || fail "no transfer error"
    summary=$(grep -F '"event":"summary"' "$work/out") || fail "no summary: the parent did not stay"
    grep -qF '"outcome":"stopped"' <<<"$summary" || fail "the silent printer's worker was not stopped"
    cmp "$work/expected.bin" "$work/good.bin" || fail "the printer received another image"
    for t in "$work/the traces"/t.*.txt; do
        grep -q "send " "$t" || fail "$t has no frames"
    done
    [ "$(ls "$work/the traces" | wc -l)" -eq 3 ] || fail "not a trace file per port"
    echo "three printers under Wine: $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s wall; $summary"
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
    # A device or a pipe is refused by its name, before anything opens it: COM1 leads here to a
    # file, which opening COM1 for a trace would empty (and a serial port's lines would rise).
    printf 'untouched\n' >"$work/com1"
    ln -sfn "$work/com1" "$ATUALIZA_WINE_DIR/ports/com1"
    ATUALIZA_COM2= tool probe --port COM2 --trace COM1
    rm -f "$ATUALIZA_WINE_DIR/ports/com1"
    expect_rc 2
    expect_err "not a regular file"
    [ "$(cat "$work/com1")" = untouched ] || fail "the trace opened COM1"
    ATUALIZA_COM2= tool probe --port COM2 --trace '\\.\pipe\atualiza-trace'
    expect_rc 2
    expect_err "not a regular file"
    # On a Portuguese Windows the system's words ("Conexão recusada") arrive in UTF-8: two
    # unreachable servers probed at once are two port errors, no worker's line dropped unread.
    [ -d "$ATUALIZA_WINE_DIR/locale/pt_BR.UTF-8" ] || fail "no pt_BR.UTF-8 locale (package locales)"
    LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 LC_ALL= tool probe --json \
        --port rfc2217://127.0.0.1:1 --port rfc2217://127.0.0.1:2
    expect_rc 3
    for port in rfc2217://127.0.0.1:1 rfc2217://127.0.0.1:2; do
        grep -F '"event":"result"' "$work/out" | grep -F "\"port\":\"$port\"" |
            grep -F '"outcome":"port-error","exit":3' | grep -qF 'Conexão recusada' ||
            fail "$port: no port error with the system's words in UTF-8"
    done
    summary=$(grep -F '"event":"summary"' "$work/out") || fail "no summary"
    [ "$(grep -o '"outcome":"port-error","exit":3' <<<"$summary" | wc -l)" -eq 2 ] ||
        fail "the summary has not two port errors: $summary"
    # A port's address from the environment arrives in UTF-8 too.
    ATUALIZA_COM2='rfc2217://impressão' LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 \
        LC_ALL= tool probe --json --port COM2
    expect_rc 3
    grep -F '"event":"result"' "$work/out" | grep -qF 'impressão' ||
        fail "the address from ATUALIZA_COM2 is not said as given"
    ;;
language)
    # One language per run: Portuguese on a Portuguese Windows, English on an English one; the
    # system's own words in the system's language, the JSON keys and outcome names as always.
    [ -d "$ATUALIZA_WINE_DIR/locale/pt_BR.UTF-8" ] || fail "no pt_BR.UTF-8 locale (package locales)"
    port=rfc2217://127.0.0.1:1 # nobody listens
    LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 LC_ALL= tool probe --port "$port"
    expect_rc 3
    expect_err "falha ao conectar por TCP: Conexão recusada."
    expect_err "(erro WSA 10061) - o servidor serial de rede não responde: verifique o endereço e se ele está em funcionamento"
    expect_out "resultado: port-error (saída 3, "
    expect_no_word "failed" err
    LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 LC_ALL= tool probe --json --port "$port"
    expect_rc 3
    python3 - "$work/out" <<'PY' || fail "the JSON result is not valid UTF-8 with port-error"
import json, sys
lines = open(sys.argv[1], "rb").read().decode("utf-8").splitlines()
result = [json.loads(l) for l in lines if l.strip()][-1]
assert result["event"] == "result" and result["outcome"] == "port-error", result
assert result["exit"] == 3 and "Conexão recusada" in result["detail"], result
assert "falha ao conectar por TCP" in result["detail"], result
PY
    LANG=en_US.UTF-8 LC_ALL= tool probe --port "$port"
    expect_rc 3
    expect_err "TCP connect failed: "
    expect_err "(WSA error 10061) - the network serial server does not answer: check its address and that it runs"
    expect_out "result: port-error (exit 3, "
    expect_no_word "falha" err
    LANG=en_US.UTF-8 LC_ALL= tool probe
    expect_rc 2
    expect_err "--port is required (or --all)"
    LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 LC_ALL= tool probe
    expect_rc 2
    expect_err "--port é obrigatório (ou --all)"
    expect_err "Uso: atualiza probe"
    ;;
*)
    echo "e2e.sh: no case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name"
