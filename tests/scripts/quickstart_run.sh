#!/bin/bash
# "quickstart.sh run" builds the program optimised and starts what it built. cmake, dpkg-query and
# the program are stand-ins that record what they were asked; nothing is installed or built.
#
#   quickstart_run.sh SOURCE_DIR
set -u

SRC=$1
TMP=$(mktemp -d /tmp/pw-quickstart.XXXXXX) || exit 1
trap 'rm -rf "$TMP"' EXIT
fail() {
    echo "FAIL: $*" >&2
    sed 's/^/  cmake: /' "$TMP/cmake.log" >&2 2>/dev/null
    exit 1
}

mkdir -p "$TMP/bin" "$TMP/build/app"
cat >"$TMP/bin/cmake" <<'STUB'
#!/bin/sh
echo "$*" >>"$QS_LOG"
STUB
cat >"$TMP/bin/dpkg-query" <<'STUB'
#!/bin/sh
printf 'install ok installed'
STUB
cat >"$TMP/build/app/postwatch" <<'STUB'
#!/bin/sh
echo started >>"$QS_LOG.run"
STUB
chmod +x "$TMP/bin/cmake" "$TMP/bin/dpkg-query" "$TMP/build/app/postwatch"

QS_LOG=$TMP/cmake.log POSTWATCH_RUN_BUILD_DIR=$TMP/build POSTWATCH_BUILD_DIR=$TMP/build \
    PATH=$TMP/bin:$PATH HOME=$TMP \
    bash "$SRC/scripts/quickstart.sh" run >"$TMP/out" 2>&1 || fail "quickstart.sh run failed: $(cat "$TMP/out")"

configure=$(grep -- "-B $TMP/build " "$TMP/cmake.log") || fail "no configure step for $TMP/build"
grep -Eq -- '-DCMAKE_BUILD_TYPE=(RelWithDebInfo|Release)( |$)' <<<"$configure" ||
    fail "not an optimised build: $configure"
grep -q -- "--build $TMP/build" "$TMP/cmake.log" || fail "the configured folder was not built"
[ "$(cat "$TMP/cmake.log.run" 2>/dev/null)" = started ] || fail "the built program was not started"
echo PASS
