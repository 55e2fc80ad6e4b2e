#!/usr/bin/env bash
# atualiza.sh run   [--demo] [-- args]   install what is missing, build, start the tool
#                                        (--demo: against the printer emulator, no printer needed)
# atualiza.sh test                       install what is missing, build, run the whole test suite
#                                        (ASan+UBSan, TSan for the threaded tests, fuzz targets,
#                                        the Windows programs under Wine)
# atualiza.sh windows                    install the cross tools, build build/windows/atualiza.exe
#                                        (the window) and atualiza-cli.exe (the command line),
#                                        pack them (.zip, setup)
# atualiza.sh deps                       only install what is missing
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
    qt6-translations-l10n qt6-qpa-plugins qt6-svg-dev libgl-dev fonts-liberation
    libgtest-dev googletest clang libclang-rt-14-dev
    mold ser2net python3-serial desktop-file-utils dpkg-dev appstream ansible-core
    xvfb libx11-dev libxtst-dev
    libsystemd-dev dbus-daemon
    openssh-server openssh-client iproute2 python3-apt
)

# The Windows build: MinGW-w64 (posix threads), Wine to test it, NSIS and zip to pack it,
# locales for the Portuguese (Brazil) Windows the tests make of Wine, jq for their JSON lines,
# Xvfb for the window's own display (its X operator, built by the Linux build, needs libxtst).
WINDOWS_PACKAGES=(
    cmake ninja-build g++-mingw-w64-x86-64-posix wine64 nsis zip python3 locales jq
    xvfb libx11-dev libxtst-dev
)

install_deps() { # install_deps [PACKAGE...]  (default: the Linux build's)
    local missing=() p
    local wanted=("${PACKAGES[@]}")
    [ $# -gt 0 ] && wanted=("$@")
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The Windows command line, cross-built. ATUALIZA_SIM (the Linux emulator) lets its tests run.
build_windows() { # build_windows [cmake options...]
    build build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=Release -DATUALIZA_WERROR=ON "$@"
    cp build/windows/src/atualiza.exe build/windows/src/atualiza-cli.exe build/windows/
}

# Whether the Windows tests can run here: MinGW to build them, Wine to run them.
windows_tools() {
    command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -x /usr/lib/wine/wine64 ]
}

# mold links the test programs several times faster than ld; without it, the default linker.
FAST_LINK=()
if command -v mold >/dev/null; then
    FAST_LINK=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=mold)
fi

build() { # build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}

cmd=${1:-}
shift || true
case "$cmd" in
deps)
    install_deps
    ;;
run)
    install_deps
    build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DATUALIZA_TESTS=OFF
    if [ "${1:-}" = "--demo" ]; then
        shift
        demo_dir=$(mktemp -d)
        trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -rf "$demo_dir"' EXIT
        build/release/tools/sim/atualiza-sim --report "$demo_dir/report.json" \
            --image-out "$demo_dir/image.bin" >"$demo_dir/address" &
        sim_pid=$!
        for _ in $(seq 50); do [ -s "$demo_dir/address" ] && break; sleep 0.1; done
        address=$(head -n 1 "$demo_dir/address")
        [ -n "$address" ] || { echo "the printer emulator did not start" >&2; exit 1; }
        echo "Demo: COM1 is the printer emulator at $address"
        export ATUALIZA_COM1=$address
        export ATUALIZA_TEST_IMAGE=1 # the emulator may take the built-in test image
        for n in 2 3 4 5 6 7 8; do export "ATUALIZA_COM$n="; done
        [ "${1:-}" = "--" ] && shift
        build/release/src/atualiza "$@"
        exit 0
    fi
    [ "${1:-}" = "--" ] && shift
    exec build/release/src/atualiza "$@"
    ;;
test)
    test_start=$SECONDS
    # Parts a person may leave out by name (ATUALIZA_SKIP="windows,ansible"); any other part
    # that cannot run fails the command, and what was left out is said in the last lines.
    parts=(windows ansible x11 tsan fuzz)
    skip=" ${ATUALIZA_SKIP:-} "
    skip=${skip//,/ }
    for part in $skip; do
        [[ " ${parts[*]} " == *" $part "* ]] ||
            { echo "ATUALIZA_SKIP: no part named '$part' (${parts[*]})" >&2; exit 2; }
    done
    left_out() { [[ "$skip" == *" $1 "* ]]; }
    install_deps
    left_out windows || install_deps "${WINDOWS_PACKAGES[@]}"
    if ! left_out windows && ! windows_tools; then
        echo "The Windows tests need MinGW-w64 and Wine, which are missing (or ATUALIZA_SKIP=windows)" >&2
        exit 1
    fi
    if ! left_out ansible && [ "$(id -u)" -ne 0 ]; then
        echo "The Ansible rollout test makes network namespaces, which needs root (or ATUALIZA_SKIP=ansible)" >&2
        exit 1
    fi
    export QT_QPA_PLATFORM=offscreen
    export ATUALIZA_TEST_IMAGE=1 # tests talk to the emulator and ptys only
    # No test reaches the machine's logind (a test with a stand-in logind points at its own bus).
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/atualiza-no-system-bus
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
    export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
    results=$PWD/build/test-results
    rm -rf "$results"
    mkdir -p "$results"
    phase_time() { echo "$1 $(($SECONDS - $2))" >>"$results/walls"; }
    # Line tables are all a sanitizer's report needs (file and line of each frame): -g1 compiles
    # a fifth faster than full debug information; the libraries as unity units, a third faster.
    # The sanitizer builds use clang: at -O0 with the sanitizers it compiles this code in about
    # two thirds of GCC's time. The release and Windows builds stay with GCC, so both compilers'
    # warnings hold.
    TEST_BUILD=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DATUALIZA_UNITY=ON "${FAST_LINK[@]}"
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

    # The Windows build goes beside the ASan build (both keep the processor busy), so that its
    # tests under Wine, which run at the printer's pace like the ASan tests, go beside those. They
    # talk to the emulator the ASan build makes, and the window's drive X with its X operator:
    # they wait for that build to end.
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
    if ! left_out windows; then
        (
            set -e
            t0=$SECONDS
            build_windows -DATUALIZA_TESTS=ON -DATUALIZA_UNITY=ON \
                -DATUALIZA_SIM="$PWD/build/asan/tools/sim/atualiza-sim" \
                -DATUALIZA_X11_OPERATOR="$PWD/build/asan/tests/window_x11/x11_operator"
            phase_time windows-build "$t0"
            for _ in $(seq 1800); do [ -e "$results/asan-built" ] && break; sleep 1; done
            [ -e "$results/asan-built" ] || { echo "the ASan build did not end" >&2; exit 1; }
            t0=$SECONDS
            ctest --test-dir build/windows --output-on-failure --parallel 4 --timeout 600 \
                --output-junit "$results/windows.xml"
            phase_time windows-tests "$t0"
        ) >"$results/windows.log" 2>&1 &
        pids+=($!)
    fi

    # From the start, two chains side by side: the threaded tests' TSan build (those only) and
    # run; the fuzz targets. Their builds and the fuzzing run at a lower priority and take what
    # the ASan build and tests leave of the processor (a link, a configure step, a test waiting
    # on the printer's pauses); the TSan tests, whose threads keep time, at the usual one.
    if ! left_out tsan; then
        (
            set -e
            t0=$SECONDS
            nice -n 10 cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
                -DATUALIZA_WERROR=ON -DATUALIZA_SANITIZE=thread -DATUALIZA_BENCH=OFF \
                -DATUALIZA_TEST_LABEL=threads "${TEST_BUILD[@]}" >/dev/null
            nice -n 10 cmake --build build/tsan --parallel "$(nproc)" --target atualiza_phase_tests
            phase_time tsan-build "$t0"
            t0=$SECONDS
            ctest --test-dir build/tsan --output-on-failure --parallel 2 --timeout 600 -L threads \
                --output-junit "$results/tsan.xml"
            phase_time tsan-tests "$t0"
        ) >"$results/tsan.log" 2>&1 &
        pids+=($!)
    fi
    if ! left_out fuzz; then
        (
            set -e
            renice -n 10 -p "$BASHPID" >/dev/null
            t0=$SECONDS
            fuzz/run.sh --runs 200000 --build-dir build/fuzz
            phase_time fuzz "$t0"
        ) >"$results/fuzz.log" 2>&1 &
        pids+=($!)
    fi

    # The whole suite under ASan+UBSan, warnings as errors; no benchmarks (nothing runs them).
    t0=$SECONDS
    build build/asan -DCMAKE_BUILD_TYPE=Debug -DATUALIZA_WERROR=ON -DATUALIZA_SANITIZE=address \
        -DATUALIZA_BENCH=OFF "${TEST_BUILD[@]}"
    phase_time asan-build "$t0"
    touch "$results/asan-built"

    # The soak runs only when asked; the parts left out by name are not run.
    exclude=soak
    for part in ansible x11; do
        left_out "$part" && exclude+="|$part"
    done
    t0=$SECONDS
    status=0
    ctest --test-dir build/asan --output-on-failure --parallel "${ATUALIZA_TEST_JOBS:-8}" \
        --timeout 600 -LE "$exclude" --output-junit "$results/asan.xml" || status=$?
    phase_time asan-tests "$t0"

    for p in "${pids[@]}"; do
        wait "$p" || status=$?
    done
    pids=()
    for log in tsan fuzz windows; do
        [ -f "$results/$log.log" ] || continue
        echo "--- $log ($results/$log.log)"
        if [ "$status" -ne 0 ]; then cat "$results/$log.log"; else tail -n 8 "$results/$log.log"; fi
    done
    phase_time total "$test_start"
    summary=(--phase asan build/asan "$results/asan.xml")
    left_out tsan || summary+=(--phase tsan build/tsan "$results/tsan.xml")
    left_out windows || summary+=(--phase windows build/windows "$results/windows.xml")
    while read -r name seconds; do summary+=(--wall "$name" "$seconds"); done <"$results/walls"
    while read -r line; do summary+=(--line "$line"); done < <(grep -s '^== fuzz_' "$results/fuzz.log" || true)
    for part in $skip; do summary+=(--left-out "$part"); done
    echo "--- summary"
    python3 tools/testsummary/summary.py "${summary[@]}" || status=1
    exit "$status"
    ;;
windows)
    install_deps "${WINDOWS_PACKAGES[@]}"
    build_windows -DATUALIZA_TESTS=OFF
    ls -l build/windows/atualiza.exe build/windows/atualiza-cli.exe build/windows/package/
    ;;
*)
    sed -n '2,9p' "$0" | sed 's/^# //'
    exit 2
    ;;
esac
