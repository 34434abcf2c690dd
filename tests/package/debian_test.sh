#!/bin/bash
# The Debian packages as a user gets them:
#
#   debian_test.sh SOURCE_DIR
#
# builds them from a clean copy of the tree (the files git tracks, or the whole tree outside a
# checkout), holds them to lintian, then installs them with apt-get in a throw-away root (a
# private mount namespace with an overlay over /, its changes in memory), runs what they hold,
# builds a consumer against the -dev package through find_package and pkg-config, purges them
# and shows that none of their files is left. The machine itself is left as it was.
# Exits 77 (skipped) where the packaging tools or the namespace are not there.
set -euo pipefail

src=$(cd "$1" && pwd)
# Inside the throw-away root: the second half of this script.
if [ "${2:-}" = --inside ]; then
    inside=1
    work=$3
else
    inside=
fi

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command quietly; on failure shows what it printed and fails.
quiet() {
    if ! "$@" >"$work/last.log" 2>&1; then
        cat "$work/last.log" >&2
        fail "$*"
    fi
}

packages="postwatch kestrava-mail-tools libkestrava-mail1 libkestrava-mail-dev"
pages="postwatch popstat imapstat msmime mailsetup"

if [ -n "$inside" ]; then
    cd "$work"
    export DEBIAN_FRONTEND=noninteractive
    quiet apt-get install -y --no-install-recommends ./debs/*.deb
    for p in $packages; do
        dpkg-query -W -f='${Status}' "$p" | grep -q 'install ok installed' || fail "$p not installed"
    done
    out=$(postwatch --version) || fail "postwatch --version"
    [[ "$out" =~ ^"postwatch "[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "postwatch --version: $out"
    for tool in popstat imapstat msmime mailsetup; do
        out=$("$tool" --help) || fail "$tool --help"
        [[ "$out" == "usage: $tool "* ]] || fail "$tool --help: $out"
    done
    for page in $pages; do
        [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page"
    done
    desktop=/usr/share/applications/com.kestrava.Postwatch.desktop
    quiet desktop-file-validate "$desktop"
    grep -qx 'Exec="/usr/bin/postwatch"' "$desktop" || fail "launcher: $(grep Exec= "$desktop")"
    # The program and the tools run on the packaged shared libraries: a checking tool's check is
    # its module, and the tool itself loads neither the library nor Qt before it connects.
    module=$(echo /usr/lib/*/kestrava-mail-tools/popstat.so)
    ldd "$module" | grep -Eq 'libkestrava-mail-checker.so.1 => /(usr/)?lib/' ||
        fail "popstat's check does not use the packaged library"
    ! ldd /usr/bin/popstat | grep -Eq 'libQt6Core|libkestrava-mail' ||
        fail "popstat loads Qt or the library before it connects"
    # Its check is found and run: nothing listens on port 1 here.
    out=$(POPSTAT_PASSWORD=x popstat 127.0.0.1:1 user 2>&1 </dev/null) && fail "popstat passed"
    [[ "$out" == *"Connection refused"* ]] || fail "popstat against a closed port: $out"

    # A consumer of the -dev package, both ways, and its programs run.
    for way in find_package pkg_config; do
        flags=(-G Ninja -DCMAKE_BUILD_TYPE=Release)
        [ "$way" = find_package ] || flags+=(-DKESTRAVA_EXAMPLES_PKGCONFIG=ON)
        quiet cmake -S "$src/examples" -B "$work/consumer-$way" "${flags[@]}"
        if [ "$way" = pkg_config ]; then
            grep -q "Checking for module 'kestrava-mail-pop>=1.0'" "$work/last.log" ||
                fail "the consumer did not use pkg-config"
        else
            grep -qx 'KestravaMail_DIR:PATH=/usr/lib/.*/cmake/KestravaMail' \
                "$work/consumer-$way/CMakeCache.txt" || fail "the consumer did not find the package"
        fi
        quiet cmake --build "$work/consumer-$way" --parallel 2
        out=$("$work/consumer-$way/msgparts" "$src/tests/data/mime/multipart_mixed.eml")
        diff -u "$src/tests/package/multipart_mixed.parts" - <<<"$out" || fail "msgparts ($way)"
        ldd "$work/consumer-$way/msgparts" |
            grep -Eq 'libkestrava-mail-message.so.1 => /(usr/)?lib/' ||
            fail "msgparts ($way) does not use the packaged library"
    done

    # What the packages put on the system, and that none of it stays after the purge.
    for p in $packages; do
        dpkg -L "$p"
    done | sort -u >"$work/files"
    quiet apt-get purge -y $packages
    left=""
    while read -r f; do
        # Folders the system's own packages share (/usr, /usr/share/man/man1, ...) stay.
        if [ -e "$f" ] && ! { [ -d "$f" ] && dpkg -S "$f" >/dev/null 2>&1; }; then
            left+=" $f"
        fi
    done < <(grep -vx "/." "$work/files")
    [ -z "$left" ] || fail "left after the purge:$left"
    for p in $packages; do
        ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed ||
            fail "$p still known to dpkg"
    done
    echo "ok: installed, used and purged $(wc -l <"$work/files") paths"
    exit 0
fi

for tool in dpkg-buildpackage dh lintian unshare; do
    command -v "$tool" >/dev/null || {
        echo "skipped: $tool is not installed"
        exit 77
    }
done
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "skipped: a private mount namespace needs root"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrava-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The clean copy: what a checkout holds, none of the builds beside it.
copy=$work/postwatch
mkdir -p "$copy"
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -I{} sh -c '[ -e "$1" ] && printf "%s\0" "$1"' _ {} |
        tar --null -T - -cf -) | tar -xf - -C "$copy"
else
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$copy"
fi
# Two compile jobs: the test runs beside the others of the suite.
(cd "$copy" && DEB_BUILD_OPTIONS="parallel=${POSTWATCH_DEB_JOBS:-2}" dpkg-buildpackage -us -uc -b) \
    >"$work/build.log" 2>&1 || {
    tail -50 "$work/build.log" >&2
    fail "dpkg-buildpackage"
}
mkdir -p "$work/debs"
for p in $packages; do
    mv "$work/${p}_"*.deb "$work/debs/" || fail "no package $p"
done

# No error and no warning but the overrides debian/ explains.
lintian --tag-display-limit 0 "$work"/postwatch_*.changes >"$work/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.log"; then
    fail "lintian"
fi

# The throw-away root: / under an overlay whose changes go to memory, in a mount namespace of
# this test's own; the second half of this script runs inside it.
unshare -m --propagation private bash -euo pipefail -c '
    root=$1/root
    mkdir -p "$root"
    mount -t tmpfs tmpfs "$root"
    mkdir -p "$root/upper" "$root/work" "$root/merged"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$root/upper,workdir=$root/work" \
        "$root/merged"
    for m in /proc /sys /dev; do
        mount --rbind "$m" "$root/merged$m"
    done
    mount -t tmpfs tmpfs "$root/merged/run"
    exec chroot "$root/merged" bash "$2/tests/package/debian_test.sh" "$2" --inside "$1"
' _ "$work" "$src"
