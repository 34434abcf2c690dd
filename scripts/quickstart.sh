#!/usr/bin/env bash
# Sets up a Debian 12 machine for Postwatch and then either starts the program or runs every test.
#   scripts/quickstart.sh run    install what is missing, build, start postwatch
#   scripts/quickstart.sh test   install what is missing, build, run the whole test suite: the fuzz
#                                targets for a bounded time, the tests in an address/undefined
#                                sanitizer build, then the tests in the everyday debug build
# Run as your own user (sudo is used for the package installation only) or as root.
set -euo pipefail

mode=${1:-}
case "$mode" in
run | test) ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${POSTWATCH_BUILD_DIR:-$root/build/debug}

mapfile -t packages < <(grep -v -E '^\s*(#|$)' "$root/scripts/packages.txt")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    # Installing dovecot must not start the system's own server; the tests start private ones.
    if [ "$(id -u)" -eq 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# configure_and_build DIR [CMAKE ARGS...]
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" --parallel "$(nproc)"
}

if [ "$mode" = run ]; then
    configure_and_build "$build" -DCMAKE_BUILD_TYPE=Debug
    exec "$build/app/postwatch"
fi

# Every parser under libFuzzer for a bounded time (a clang build of its own in build/fuzz).
bash "$root/scripts/fuzz.sh" "${POSTWATCH_FUZZ_SECONDS:-30}"

# The same tests under the address and undefined-behaviour sanitizers.
asan=${POSTWATCH_ASAN_BUILD_DIR:-$root/build/asan}
configure_and_build "$asan" -DCMAKE_BUILD_TYPE=Debug -DPOSTWATCH_SANITIZE=address,undefined \
    -DPOSTWATCH_BUILD_BENCH=OFF
(cd "$asan" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600)

# The everyday build last, so its summary closes the run.
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Debug
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
