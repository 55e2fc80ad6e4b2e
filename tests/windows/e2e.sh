#!/usr/bin/env bash
# atualiza-cli.exe (the command line) under Wine against the Linux printer emulator over RFC 2217: one case a function
# (case_NAME), one case a run, each its own ctest test (tests/windows/CMakeLists.txt lists the
# functions found here). What they share is in lib.sh.
#   e2e.sh CASE
set -euo pipefail
# shellcheck source=tests/windows/lib.sh
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
# An English Windows unless a case asks for another (the UI language follows the locale given to
# Wine): the tool's own lines in English, whatever the caller's locale.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LC_MESSAGES

case_version_and_usage() {
    win_run --version
    expect_rc 0
    expect_out "atualiza $E2E_TOOL_VERSION, firmware $E2E_FIRMWARE_VERSION, test build (emulator only)"
    # The command line has no window (atualiza.exe is the window): neither the usage nor the
    # help may offer one.
    win_run updte
    expect_rc 2
    expect_err "Usage: atualiza probe"
    expect_no_word window err
    win_run # no words: the usage, never a window
    expect_rc 2
    expect_err "no command"
    expect_err "Usage: atualiza probe"
    expect_no_word window err
    win_run --help
    expect_rc 0
    expect_out "Exit codes:"
    expect_out "COM12"
    expect_no_word window out
    expect_no_word /dev/ttyUSB0 out
    win_run update --port COM1 --port
    expect_rc 2
}

case_two_programs() {
    # Started from Explorer or the Start menu the window opens no console: a window program.
    # The command line is a console program, whose output a Command Prompt shows and waits for.
    expect_subsystem "$E2E_WINDOW_EXE" 2
    expect_subsystem "$E2E_EXE" 3
    # The window's manifest: the system's current controls, drawn sharp at every monitor's DPI.
    local word
    for word in Microsoft.Windows.Common-Controls '"6.0.0.0"' 'PerMonitorV2, PerMonitor' \
        'true/pm'; do
        grep -qaF -- "$word" "$E2E_WINDOW_EXE" || fail "the window's manifest lacks $word"
    done
}

case_probe() {
    sim_start printer
    # A trace path beyond the ANSI code page (a Portuguese user folder) arrives whole.
    LC_ALL=C.UTF-8 win_run probe --port "$addr" --trace "$work/relatório ção.txt"
    expect_rc 0
    local version
    version=$(sim_version printer)
    [ -n "$version" ] || fail "the emulator sent no version reply"
    expect_out "printer found, version $version"
    expect_out "speed 115200 bit/s"
    grep -q "send " "$work/relatório ção.txt" || fail "no trace under the name given"
}

# The whole update at the printer's pace, once: the JSON lines, the trace, the image byte for byte
# as the build embedded it. From the confirmation on a Ctrl-C is refused, said once, and the
# transfer goes on to its end.
case_whole_update() {
    sim_start printer
    local start=$EPOCHREALTIME
    win_start update --port "$addr" --yes --json --trace "$work/trace.txt"
    wait_for 60 "the confirmation" has_line "$work/out" '"answer":"yes"'
    wait_for 30 "the first block" sim_at_least printer blocks_received 1
    win_interrupt
    win_wait
    local wall
    wall=$(seconds_since "$start")
    expect_rc 0
    local refused="atualiza: the transfer cannot be interrupted; wait for it to end."
    expect_err "$refused"
    [ "$(grep -cF -- "$refused" "$work/err")" -eq 1 ] || fail "the refusal was said more than once"
    expect_json 1 lines event=result port="$addr" outcome=updated \
        version_before="$(sim_version printer)"
    expect_image printer
    grep -q "send " "$work/trace.txt" || fail "the trace has no frames"
    echo "update under Wine: $wall s wall, $(grep -o '"seconds":[0-9.]*' "$work/out")"
}

case_refused_block() {
    sim_start printer '{"replies":[{"frame":"block","index":2,"reply":"nak4"}]}'
    win_run update --port "$addr" --yes
    expect_rc 6
    expect_out "Erro: Erro ao transferir arquivo [3]."
    expect_out "transfer-error"
}

case_silent_printer() {
    sim_start printer '{"replies":[{"frame":"identify","reply":"silence","count":0}]}'
    win_run probe --port "$addr"
    expect_rc 3
    expect_out "no supported printer answered"
}

# Before the confirmation a Ctrl-C ends the run (from it on, it is refused: whole_update).
case_stop_before_confirmation() {
    sim_start printer '{"replies":[{"frame":"identify","reply":"silence","count":0}]}'
    win_start probe --port "$addr"
    wait_for 60 "the probe's first frame" sim_saw printer identify
    win_interrupt
    win_wait 10
    [ "$rc" -ne 0 ] || fail "a run ended by Ctrl-C exits 0"
}

case_fleet_probe() {
    # --all is COM1..COM8: two printers, a port whose printer keeps CTS off, five without a
    # device. Each port is probed by a worker process of its own.
    sim_start a
    local a=$addr
    sim_start b
    local b=$addr
    sim_start off '{"cts":[{"at_ms":0,"on":false}]}'
    local off=$addr
    # The workers run the parent's own file, which stays as it is while they may start: a rename
    # is refused until the run ends (a copy, so the build's own file is never at stake).
    mkdir "$work/bin"
    cp "$E2E_EXE" "$work/bin/atualiza-cli.exe"
    local ren="ren Z:${work//\//\\}\\bin\\atualiza-cli.exe moved.exe"
    ATUALIZA_COM1=$a ATUALIZA_COM2='' ATUALIZA_COM3=$b ATUALIZA_COM4=$off ATUALIZA_COM5='' \
        ATUALIZA_COM6='' ATUALIZA_COM7='' ATUALIZA_COM8='' program=$work/bin/atualiza-cli.exe \
        win_start probe --all --json --wait 20
    wait_for 30 "a printer found" has_line "$work/out" '"outcome":"found"'
    # The port whose printer keeps CTS off keeps its worker for the wait's 20 s: time for a
    # Wine command to start even on a loaded machine. A run already over says nothing.
    wine_cmd "$ren" || true
    ended "$run_pid" && fail "the run ended before the rename was tried"
    [ -f "$work/bin/atualiza-cli.exe" ] || fail "the program was renamed while its workers ran"
    win_wait 60
    expect_rc 0
    wine_cmd "$ren" || true
    [ -f "$work/bin/moved.exe" ] || fail "the program could not be renamed after the run either"
    expect_json 1 lines event=result port=COM1 outcome=found
    expect_json 1 lines event=result port=COM3 outcome=found
    expect_json 1 lines event=result port=COM4 outcome=no-printer
    expect_json 5 lines event=result outcome=no-device
    local n
    for n in 1 2 3 4 5 6 7 8; do
        expect_json 1 rows port=COM$n
    done
}

case_fleet_update() {
    # Three printers at once: one to update, one that refuses a block, one that never answers.
    # The parent is stopped once the first two are confirmed: the stop is passed on, refused by
    # the confirmed workers, and ends the one still looking for its printer. Trace files under a
    # folder with a space in its name carry each worker's words through the command line whole.
    sim_start good
    local good=$addr
    sim_start refuses '{"replies":[{"frame":"block","index":2,"reply":"nak4"}]}'
    local refuses=$addr
    sim_start silent '{"replies":[{"frame":"identify","reply":"silence","count":0}]}'
    local silent=$addr
    mkdir "$work/the traces"
    local start=$EPOCHREALTIME
    win_start update --port "$good" --port "$refuses" --port "$silent" --yes --json \
        --trace "$work/the traces/t.txt"
    wait_for 60 "the two printers' confirmations" confirmed "$good" "$refuses"
    # A third Wine process may start late on a loaded machine: stop only once it has asked.
    wait_for 60 "the silent printer's first question" asked "$work/the traces" "${silent##*:}"
    win_interrupt # Wine makes it the parent's Ctrl-C
    win_wait
    local wall
    wall=$(seconds_since "$start")
    expect_rc 6 # the largest of 0 (updated), 6 (transfer error) and 4 (stopped)
    expect_json 1 lines event=result port="$good" outcome=updated
    expect_json 1 lines event=result port="$refuses" outcome=transfer-error
    # The parent stayed to the end: its summary says the silent printer's worker was stopped.
    expect_json 1 rows port="$silent" outcome=stopped
    expect_image good
    local t
    for t in "$work/the traces"/t.*.txt; do
        grep -q "send " "$t" || fail "$t has no frames"
    done
    [ "$(find "$work/the traces" -type f | wc -l)" -eq 3 ] || fail "not a trace file per port"
    echo "three printers under Wine: $wall s wall; $(grep -F '"event":"summary"' "$work/out")"
}
asked() { # DIR TCP-PORT: the trace of that port's worker holds a frame sent
    grep -qs "send " "$1"/t.*_"$2".txt
}
confirmed() { # PORT...: each has its confirmation answered
    local port
    for port in "$@"; do
        grep -F '"answer":"yes"' "$work/out" 2>/dev/null | grep -qF "\"port\":\"$port\"" || return 1
    done
}

case_port_errors() {
    win_run probe --port COM4 # mapped to a link that leads nowhere (Wine: "not a serial port")
    expect_rc 3
    expect_err "Windows error"
    expect_out "Erro ao abrir porta COM4."
    win_run probe --port COM12 # not a name of the prefix: an address of its own
    expect_rc 3
    expect_err "COM12"
    ATUALIZA_COM2='' win_run probe --port COM2
    expect_rc 3
    expect_err "no device"
    win_run probe --port rfc2217://127.0.0.1:1 # nobody listens
    expect_rc 3
    expect_err "the network serial server does not answer"
    win_run probe --port COM1 --trace NUL # a device, never a trace file
    expect_rc 2
    expect_err "not a regular file"
    # A device or a pipe is refused by its name, before anything opens it: COM1 leads here to a
    # file, which opening COM1 for a trace would empty (and a serial port's lines would rise).
    printf 'untouched\n' >"$work/com1"
    port_link 1 "$work/com1"
    ATUALIZA_COM2='' win_run probe --port COM2 --trace COM1
    port_unlink 1
    expect_rc 2
    expect_err "not a regular file"
    [ "$(cat "$work/com1")" = untouched ] || fail "the trace opened COM1"
    ATUALIZA_COM2='' win_run probe --port COM2 --trace '\\.\pipe\atualiza-trace'
    expect_rc 2
    expect_err "not a regular file"
    # On a Portuguese Windows the system's words ("Conexão recusada") arrive in UTF-8: two
    # unreachable servers probed at once are two port errors, no worker's line dropped unread.
    [ -d "$ATUALIZA_WINE_DIR/locale/pt_BR.UTF-8" ] || fail "no pt_BR.UTF-8 locale (package locales)"
    LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 LC_ALL='' win_run probe --json \
        --port rfc2217://127.0.0.1:1 --port rfc2217://127.0.0.1:2
    expect_rc 3
    local port
    for port in rfc2217://127.0.0.1:1 rfc2217://127.0.0.1:2; do
        expect_json 1 lines event=result port="$port" outcome=port-error exit=3 \
            'detail~Conexão recusada'
    done
    expect_json 2 rows outcome=port-error exit=3
    # A port's address from the environment arrives in UTF-8 too.
    ATUALIZA_COM2='rfc2217://impressão' LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 \
        LC_ALL='' win_run probe --json --port COM2
    expect_rc 3
    expect_json 1 lines event=result port=COM2 'detail~impressão'
}

# One language per run: Portuguese on a Portuguese Windows, English on an English one; the
# system's own words in the system's language, the JSON keys and outcome names as always.
case_language() {
    [ -d "$ATUALIZA_WINE_DIR/locale/pt_BR.UTF-8" ] || fail "no pt_BR.UTF-8 locale (package locales)"
    local port=rfc2217://127.0.0.1:1 # nobody listens
    LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 LC_ALL='' win_run probe --port "$port"
    expect_rc 3
    expect_err "falha ao conectar por TCP: Conexão recusada."
    expect_err "(erro WSA 10061) - o servidor serial de rede não responde: verifique o endereço e se ele está em funcionamento"
    expect_out "resultado: port-error (saída 3, "
    expect_no_word "failed" err
    LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 LC_ALL='' win_run probe --json \
        --port "$port"
    expect_rc 3
    iconv -f UTF-8 -t UTF-8 "$work/out" >/dev/null 2>&1 || fail "the JSON lines are not UTF-8"
    expect_json 1 lines event=result outcome=port-error exit=3 'detail~Conexão recusada' \
        'detail~falha ao conectar por TCP'
    LANG=en_US.UTF-8 LC_ALL='' win_run probe --port "$port"
    expect_rc 3
    expect_err "TCP connect failed: "
    expect_err "(WSA error 10061) - the network serial server does not answer: check its address and that it runs"
    expect_out "result: port-error (exit 3, "
    expect_no_word "falha" err
    LANG=en_US.UTF-8 LC_ALL='' win_run probe
    expect_rc 2
    expect_err "--port is required (or --all)"
    LOCPATH="$ATUALIZA_WINE_DIR/locale" LANG=pt_BR.UTF-8 LC_ALL='' win_run probe
    expect_rc 2
    expect_err "--port é obrigatório (ou --all)"
    expect_err "Uso: atualiza probe"
}

name=${1:-}
if [ "$(type -t "case_$name")" != function ]; then
    echo "e2e.sh: no case '$name'" >&2
    exit 2
fi
e2e_begin "$name"
"case_$name"
echo "ok: $name"
