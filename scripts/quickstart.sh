#!/usr/bin/env bash
# Sets up a Debian 12 machine for Postwatch and then either starts the program or runs every test.
#   scripts/quickstart.sh run    install what is missing, build optimised (build/relwithdebinfo),
#                                start postwatch
#   scripts/quickstart.sh test   install what is missing, check the formatting, build, run the
#                                whole test suite: the fuzz targets for a bounded time, the tests
#                                in an address/undefined and in a thread sanitizer build, then in
#                                the everyday debug build (its mail library shared)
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
# The program to use is built optimised, in a folder of its own beside the test builds.
run_build=${POSTWATCH_RUN_BUILD_DIR:-$root/build/relwithdebinfo}

# Starting the program needs only the packages above the "# tests" line of the list.
if [ "$mode" = run ]; then
    list=$(sed '/^# tests/,$d' "$root/scripts/packages.txt")
else
    list=$(cat "$root/scripts/packages.txt")
fi
mapfile -t packages < <(grep -v -E '^\s*(#|$)' <<<"$list")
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
    # The tests start private Dovecot servers of their own: installing the package must not start
    # (or enable) the system's POP3 service.
    policy_added=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        "${sudo_cmd[@]}" sh -c 'printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d'
        policy_added=1
    fi
    "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" || status=$?
    [ -z "$policy_added" ] || "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d
    [ "${status:-0}" -eq 0 ] || exit "$status"
    if printf '%s\n' "${missing[@]}" | grep -qx dovecot-pop3d && command -v systemctl >/dev/null &&
        [ -d /run/systemd/system ]; then
        "${sudo_cmd[@]}" systemctl disable --now dovecot.service dovecot.socket >/dev/null 2>&1 || true
    fi
fi

# configure_and_build DIR [CMAKE ARGS...]
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" --parallel "$(nproc)"
}

if [ "$mode" = run ]; then
    configure_and_build "$run_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTWATCH_BUILD_TESTS=OFF \
        -DPOSTWATCH_BUILD_BENCH=OFF
    exec "$run_build/app/postwatch"
fi

# Formatting first: a file clang-format would change fails the run before the long builds (a tree
# that is not a git checkout has no list of files to check, and is let through).
bash "$root/scripts/check-format.sh" "$root" || [ $? -eq 77 ]

# Most tests spend their time waiting on servers and displays rather than on the processor, so on
# a machine with few cores more of them run at once than there are cores.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4

# Every parser under libFuzzer for a bounded time (a clang build of its own in build/fuzz).
bash "$root/scripts/fuzz.sh" "${POSTWATCH_FUZZ_SECONDS:-30}"

# The same tests under the address and undefined-behaviour sanitizers.
asan=${POSTWATCH_ASAN_BUILD_DIR:-$root/build/asan}
configure_and_build "$asan" -DCMAKE_BUILD_TYPE=Debug -DPOSTWATCH_SANITIZE=address,undefined \
    -DPOSTWATCH_BUILD_TESTS=ON -DPOSTWATCH_BUILD_BENCH=OFF
(cd "$asan" && ctest --output-on-failure --parallel "$jobs" --timeout 600)

# And under the thread sanitizer: the checks run on worker threads beside the window.
tsan=${POSTWATCH_TSAN_BUILD_DIR:-$root/build/tsan}
configure_and_build "$tsan" -DCMAKE_BUILD_TYPE=Debug -DPOSTWATCH_SANITIZE=thread \
    -DPOSTWATCH_BUILD_TESTS=ON -DPOSTWATCH_BUILD_BENCH=OFF
(cd "$tsan" && ctest --output-on-failure --parallel "$jobs" --timeout 600)

# The everyday build last, so its summary closes the run; with the mail library as shared
# libraries (the sanitizer builds above are static), so that a missing export fails here.
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Debug -DPOSTWATCH_BUILD_TESTS=ON \
    -DPOSTWATCH_BUILD_BENCH=ON -DBUILD_SHARED_LIBS=ON
cd "$build"
ctest --output-on-failure --parallel "$jobs" --timeout 600
