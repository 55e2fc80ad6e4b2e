#!/usr/bin/env bash
# atualiza.sh run   [--demo] [-- args]   install what is missing, build, start the tool
#                                        (--demo: against the printer emulator, no printer needed)
# atualiza.sh test                       install what is missing, build, run the whole test suite
#                                        (ASan+UBSan, TSan for the threaded tests, fuzz targets,
#                                        the Windows command line under Wine)
# atualiza.sh windows                    install the cross tools, build build/windows/atualiza.exe
#                                        (the command line for Windows), pack it (.zip, setup)
# atualiza.sh deps                       only install what is missing
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
    qt6-translations-l10n qt6-qpa-plugins qt6-svg-dev libgl-dev fonts-liberation
    libgtest-dev googletest clang libclang-rt-14-dev
    ser2net python3-serial desktop-file-utils dpkg-dev appstream ansible-core
    xvfb libx11-dev libxtst-dev
    libsystemd-dev dbus-daemon
    openssh-server openssh-client iproute2 python3-apt
)

# The Windows build: MinGW-w64 (posix threads), Wine to test it, NSIS and zip to pack it,
# locales for the Portuguese (Brazil) Windows the tests make of Wine.
WINDOWS_PACKAGES=(
    cmake ninja-build g++-mingw-w64-x86-64-posix wine64 nsis zip python3 locales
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
    cp build/windows/src/atualiza.exe build/windows/atualiza.exe
}

# Whether the Windows tests can run here: MinGW to build them, Wine to run them.
windows_tools() {
    command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -x /usr/lib/wine/wine64 ]
}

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
    install_deps
    install_deps "${WINDOWS_PACKAGES[@]}" || true # without them the Windows tests are skipped
    export QT_QPA_PLATFORM=offscreen
    export ATUALIZA_TEST_IMAGE=1 # tests talk to the emulator and ptys only
    # No test reaches the machine's logind (a test with a stand-in logind points at its own bus).
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/atualiza-no-system-bus
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
    export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
    # Whole suite under ASan+UBSan, warnings as errors. Three at a time on two cores: the long
    # tests spend their time in the printer's real-time pauses, not on the processor.
    build build/asan -DCMAKE_BUILD_TYPE=Debug -DATUALIZA_WERROR=ON -DATUALIZA_SANITIZE=address
    # The Windows command line under Wine, against the emulator just built: its build and its
    # tests run beside the ASan suite (at a lower priority), whose time is the printer's pauses.
    windows_pid=
    windows_log=build/windows-tests.log
    if windows_tools; then
        (
            set -e
            renice -n 10 -p "$BASHPID" >/dev/null
            build_windows -DATUALIZA_TESTS=ON -DATUALIZA_SIM="$PWD/build/asan/tools/sim/atualiza-sim"
            ctest --test-dir build/windows --output-on-failure --parallel 3 --timeout 600
        ) >"$windows_log" 2>&1 &
        windows_pid=$!
        trap '[ -z "$windows_pid" ] || kill "$windows_pid" 2>/dev/null || true' EXIT
    else
        echo "Windows tests skipped: MinGW-w64 (g++-mingw-w64-x86-64-posix) or Wine (wine64) is missing"
    fi
    ctest --test-dir build/asan --output-on-failure --parallel 3 --timeout 600
    # The threaded tests again under TSan.
    build build/tsan -DCMAKE_BUILD_TYPE=Debug -DATUALIZA_WERROR=ON -DATUALIZA_SANITIZE=thread
    ctest --test-dir build/tsan --output-on-failure --parallel 2 --timeout 600 -L threads
    # A short run of each fuzz target (clang libFuzzer).
    fuzz/run.sh --runs 200000 --build-dir build/fuzz
    if [ -n "$windows_pid" ]; then
        status=0
        wait "$windows_pid" || status=$?
        windows_pid=
        echo "--- the Windows command line under Wine ($windows_log)"
        if [ "$status" -ne 0 ]; then
            cat "$windows_log"
            exit "$status"
        fi
        tail -n 25 "$windows_log"
    fi
    ;;
windows)
    install_deps "${WINDOWS_PACKAGES[@]}"
    build_windows -DATUALIZA_TESTS=OFF
    ls -l build/windows/atualiza.exe build/windows/package/
    ;;
*)
    sed -n '2,9p' "$0" | sed 's/^# //'
    exit 2
    ;;
esac
