#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) in
# build/fuzz and runs every target at the same time for a bounded time, seeded from tests/data.
#
#   scripts/fuzz.sh [SECONDS]      (default 30 per target; FUZZ_SECONDS works too)
#
# Fails when a target crashes, a sanitizer reports, an input takes over 1 s, or a target stops on
# an exception of a class the library does not document. Inputs that fail are kept under
# build/fuzz/artifacts/; add them to tests/data/mime/fuzz/ as regression cases.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-30}}
build=$root/build/fuzz

if [[ -f $build/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER_ID:.*Clang\|^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
    echo "fuzz.sh: $build was configured with another compiler; remove it first" >&2
    exit 1
fi
CXX=${CXX:-clang++} cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPOSTWATCH_FUZZ=ON -DPOSTWATCH_SANITIZE=address,undefined \
    -DPOSTWATCH_BUILD_TESTS=OFF -DPOSTWATCH_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all

targets=()
for exe in "$build"/fuzz/fuzz_*; do
    [[ -x $exe && -f $exe ]] && targets+=("$exe")
done
if (( ${#targets[@]} == 0 )); then
    echo "fuzz.sh: no fuzz targets were built" >&2
    exit 1
fi

mkdir -p "$build/logs" "$build/artifacts"
declare -A pids=()
for exe in "${targets[@]}"; do
    name=$(basename "$exe")
    corpus=$build/corpus/$name
    mkdir -p "$corpus"
    # The first folder receives new inputs; the seeds are only read.
    "$exe" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$name-" "$corpus" "$root/tests/data" \
        >"$build/logs/$name.log" 2>&1 &
    pids[$name]=$!
done

failed=0
for name in "${!pids[@]}"; do
    if wait "${pids[$name]}"; then
        echo "fuzz.sh: $name passed ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$' || echo '?') runs)"
    else
        failed=1
        echo "fuzz.sh: $name FAILED; the end of its log ($build/logs/$name.log):" >&2
        tail -n 40 "$build/logs/$name.log" >&2
    fi
done
exit $failed
