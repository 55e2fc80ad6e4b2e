#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a bounded time from a copy of its seed corpus
# (so the repository is never written to). Exits non-zero if a build fails or any target finds
# a crash, a broken invariant, a leak or a hang; the input that did it is kept in
# <build dir>/artifacts/.
#
#   fuzz/run.sh [--build-dir DIR] [--runs N] [--seconds S] [--target NAME]...
#
#   --build-dir DIR  where to build (default: build/fuzz under the repository root)
#   --runs N         executions per target (default 200000; -1 = no count limit)
#   --seconds S      time limit per target (default 15)
#   --target NAME    run only this target (repeatable)
#
# With only --seconds given there is no count limit. CI: fuzz/run.sh --runs 200000
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/fuzz"
runs=""
seconds=""
targets=()
all_targets=(fuzz_reply_class fuzz_version_copy fuzz_rfc2217 fuzz_json_read)

usage() { sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

while [[ $# -gt 0 ]]; do
    case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --target) targets+=("$2"); shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
if [[ -z "$runs" && -n "$seconds" ]]; then
    runs=-1
fi
runs=${runs:-200000}
seconds=${seconds:-15}
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
[[ "$build" = /* ]] || build="$PWD/$build"

work=$(mktemp -d "${TMPDIR:-/tmp}/atualiza-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

start=$SECONDS
generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
if ! { cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ &&
    cmake --build "$build" --target "${targets[@]}"; } >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    echo "run.sh: build failed" >&2
    exit 1
fi
echo "built in $((SECONDS - start)) s ($build)"

mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
    corpus="$work/corpus-$t"
    mkdir -p "$corpus"
    if [[ -d "$here/corpus/$t" ]]; then
        cp "$here/corpus/$t"/. "$corpus/" -r
    fi
    log="$work/$t.log"
    t0=$SECONDS
    # -timeout: one input taking this long is a hang, and a failure.
    if "$build/$t" -runs="$runs" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" "$corpus" >"$log" 2>&1; then
        status=ok
    else
        status=FAILED
        failed+=("$t")
    fi
    echo "== $t: $status after $((SECONDS - t0)) s"
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
        "$log" | sed 's/^/   /' || true
    if [[ $status == FAILED ]]; then
        # The report (sanitizer or broken invariant) and where libFuzzer kept the input.
        grep -vE '^#[0-9]+[[:space:]]|^INFO:|^stat::' "$log" | tail -n 60 | sed 's/^/   /' >&2
        echo "   reproduce: $build/$t <artifact above>" >&2
    fi
done

echo "total $((SECONDS - start)) s"
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "run.sh: failed: ${failed[*]}" >&2
    exit 1
fi
