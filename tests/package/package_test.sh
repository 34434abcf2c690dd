#!/bin/bash
# The mail library as its users get it, with the example programs built against it and run:
#
#   package_test.sh find_package     SOURCE_DIR BUILD_DIR [SANITIZE]  installed, CMake package
#   package_test.sh pkg_config       SOURCE_DIR BUILD_DIR [SANITIZE]  installed, pkg-config
#   package_test.sh add_subdirectory SOURCE_DIR BUILD_DIR [SANITIZE]  source tree, shared libraries
#   package_test.sh exports          SOURCE_DIR BUILD_DIR [SANITIZE]  BUILD_DIR's shared libraries
#                                    export every symbol their units define for other files
#
# BUILD_DIR is the finished build whose Development component is installed; SANITIZE the
# sanitizers it was built with (a consumer of its static libraries links the same run-times).
# Everything happens in a temporary folder; the private Dovecot is stopped on every path.
set -euo pipefail

mode=$1
src=$2
build=$3
sanitize=${4:-}
fixture=$src/tests/support/dovecot-fixture.sh
libraries="core net pop imap checker discover message sys ui"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrava-package.XXXXXX")
chmod 755 "$work" # Dovecot's processes run as another user and must reach their folder
dovecot=""
cleanup() {
    if [ -n "$dovecot" ]; then
        bash "$fixture" stop "$dovecot" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command quietly; on failure shows what it printed and fails.
quiet() {
    local log=$work/last.log
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$*"
    fi
}

consumer_flags=(-G Ninja -DCMAKE_BUILD_TYPE=Debug)
if [ -n "$sanitize" ]; then
    consumer_flags+=("-DCMAKE_CXX_FLAGS=-fsanitize=$sanitize -fno-omit-frame-pointer"
                     "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=$sanitize")
fi

# Installs the Development component into $prefix and checks what landed there; Runtime too,
# which holds the libraries of a shared build.
install_package() {
    prefix=$work/prefix
    quiet cmake --install "$build" --component Development --prefix "$prefix"
    quiet cmake --install "$build" --component Runtime --prefix "$prefix"
    local lib name
    for name in $libraries; do
        for lib in "$prefix/lib/libkestrava-mail-$name.a" "$prefix/lib/libkestrava-mail-$name.so"; do
            [ -e "$lib" ] && break
        done
        [ -e "$lib" ] || fail "no library kestrava-mail-$name installed"
        [ -f "$prefix/lib/pkgconfig/kestrava-mail-$name.pc" ] || fail "no kestrava-mail-$name.pc"
        [ -f "$prefix/lib/cmake/KestravaMail/KestravaMail-$name-targets.cmake" ] ||
            fail "no targets file for $name"
        [ -f "$prefix/include/kestrava/mail/$name/ms${name}export.h" ] ||
            fail "no export header for $name"
    done
    [ -f "$prefix/lib/cmake/KestravaMail/KestravaMailConfig.cmake" ] || fail "no package config"
    [ -f "$prefix/lib/cmake/KestravaMail/KestravaMailConfigVersion.cmake" ] ||
        fail "no package version file"
    [ -f "$prefix/include/kestrava/mail/pop/mspop.h" ] || fail "mspop.h not installed"
    [ -f "$prefix/include/kestrava/mail/checker/mscheck.h" ] || fail "checker/mscheck.h not installed"
    grep -qx '#include "checker/mscheck.h"' "$prefix/include/kestrava/mail/pop/mscheck.h" ||
        fail "pop/mscheck.h does not forward to checker/mscheck.h"
    local private
    for private in core/msstrtable.h core/msprocess.h; do
        [ ! -e "$prefix/include/kestrava/mail/$private" ] || fail "$private is installed"
    done
}

# The examples in $1: a sample message, a message built and read back, checks of a private
# Dovecot in plain text, with TLS from the first byte and with STARTTLS.
run_examples() {
    local bin=$1 out

    out=$("$bin/msgparts" "$src/tests/data/mime/multipart_mixed.eml")
    diff -u "$src/tests/package/multipart_mixed.parts" - <<<"$out" || fail "msgparts listing"

    out=$("$bin/msgtree" "$src/tests/data/mime/multipart_mixed.eml") || fail "msgtree"
    grep -q '^multipart/mixed$' <<<"$out" || fail "msgtree root: $out"
    grep -Eq '^  [a-z]+/[a-z0-9.+-]+.* [0-9]+ bytes sha256:[0-9a-f]{64}$' <<<"$out" ||
        fail "msgtree parts: $out"
    # Nothing listens on a port just freed: the failure says it is a refused connection.
    local closed
    closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    if IMAPUNSEEN_PASSWORD=x "$bin/imapunseen" --timeout 5 "127.0.0.1:$closed" u 2>"$work/unseen.err"; then
        fail "imapunseen reached a closed port"
    fi
    grep -q '(ConnectionRefused)$' "$work/unseen.err" || fail "imapunseen: $(cat "$work/unseen.err")"

    head -c 3000 /dev/urandom >"$work/data.bin"
    "$bin/msgbuild" "$work/built.eml" "$work/data.bin" || fail "msgbuild"
    mkdir -p "$work/extracted"
    out=$("$bin/msgparts" "$work/built.eml" --extract "$work/extracted") || fail "msgparts built"
    grep -qx 'From: Sam Sender <sam@example.org>' <<<"$out" || fail "sender: $out"
    grep -qx 'To: Rita Reader <rita@example.org>' <<<"$out" || fail "recipient: $out"
    grep -qx 'Subject: The files you asked for' <<<"$out" || fail "subject: $out"
    grep -qx 'Attachment: data.bin (application/octet-stream, 3000 bytes)' <<<"$out" ||
        fail "attachment: $out"
    cmp "$work/data.bin" "$work/extracted/data.bin" || fail "attachment data changed"

    mkdir -p "$work/tls"
    quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" -days 2 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1
    dovecot=$work/dovecot
    local ports port tls_port
    ports=$(bash "$fixture" start "$dovecot" --tls "$work/tls/cert.pem" "$work/tls/key.pem" \
        rita:s3cret) || fail "dovecot did not start"
    read -r port tls_port <<<"$ports"
    bash "$fixture" add "$dovecot" rita "$work/built.eml"
    bash "$fixture" add "$dovecot" rita "$src/tests/data/mime/multipart_mixed.eml"
    local size
    size=$(($(wc -c <"$work/built.eml") + $(wc -c <"$src/tests/data/mime/multipart_mixed.eml")))

    out=$(MAILCHECK_PASSWORD=s3cret "$bin/mailcheck" --timeout 10 "127.0.0.1:$port" rita) ||
        fail "mailcheck plain"
    [ "$out" = "2 messages, $size bytes" ] || fail "mailcheck plain: $out"
    out=$(SSL_CERT_FILE=$work/tls/cert.pem MAILCHECK_PASSWORD=s3cret \
        "$bin/mailcheck" --timeout 10 --tls "127.0.0.1:$tls_port" rita) || fail "mailcheck --tls"
    [[ "$out" =~ ^"2 messages, $size bytes, over TLSv1."[23]$ ]] || fail "mailcheck --tls: $out"
    out=$(SSL_CERT_FILE=$work/tls/cert.pem MAILCHECK_PASSWORD=s3cret \
        "$bin/mailcheck" --timeout 10 --starttls "127.0.0.1:$port" rita) ||
        fail "mailcheck --starttls"
    [[ "$out" =~ ^"2 messages, $size bytes, over TLSv1."[23]$ ]] ||
        fail "mailcheck --starttls: $out"

    # Failures arrive as the library's exceptions, caught through their base class.
    local rc=0
    out=$(MAILCHECK_PASSWORD=wrong "$bin/mailcheck" --timeout 10 "127.0.0.1:$port" rita 2>&1) ||
        rc=$?
    [ "$rc" = 1 ] && [[ "$out" == "mailcheck: -ERR"* ]] || fail "wrong password ($rc): $out"
    rc=0
    out=$(SSL_CERT_FILE=/dev/null MAILCHECK_PASSWORD=s3cret \
        "$bin/mailcheck" --timeout 10 --tls "127.0.0.1:$tls_port" rita 2>&1) || rc=$?
    [ "$rc" = 1 ] && [[ "$out" == *"Certificate verification failed"* ]] ||
        fail "untrusted certificate ($rc): $out"
    rc=0
    out=$(env -u MAILCHECK_PASSWORD "$bin/mailcheck" "127.0.0.1:$port" rita 2>&1) || rc=$?
    [ "$rc" = 2 ] || fail "no password ($rc): $out"

    bash "$fixture" stop "$dovecot"
    dovecot=""
}

case "$mode" in
find_package)
    install_package

    # A plain install stays the program's: no development files.
    quiet cmake --install "$build" --prefix "$work/plain"
    [ -x "$work/plain/bin/postwatch" ] || fail "plain install lacks the program"
    for page in postwatch popstat imapstat msmime; do
        [ -f "$work/plain/share/man/man1/$page.1" ] || fail "plain install lacks $page.1"
    done
    extra=$(cd "$work/plain" && find . -path ./include -o -name '*.pc' -o -name '*.cmake' -o \
        -name '*.a')
    [ -z "$extra" ] || fail "plain install holds development files: $extra"
    # The checking tools find their checks in the installed tree (nothing listens on port 1;
    # the path is for a shared build's libraries).
    for tool in popstat imapstat; do
        var=$(echo "$tool" | tr a-z A-Z)_PASSWORD
        out=$(env "$var=x" LD_LIBRARY_PATH="$work/plain/lib" "$work/plain/bin/$tool" 127.0.0.1:1 u \
            2>&1 </dev/null) && fail "installed $tool passed"
        [[ "$out" == *"Connection refused"* ]] || fail "installed $tool: $out"
    done

    quiet cmake -S "$src/examples" -B "$work/examples" "${consumer_flags[@]}" \
        -DCMAKE_PREFIX_PATH="$prefix"
    quiet cmake --build "$work/examples" --parallel 2
    run_examples "$work/examples"

    quiet cmake -S "$src/tests/package/headers" -B "$work/headers" "${consumer_flags[@]}" \
        -DCMAKE_PREFIX_PATH="$prefix" -DINCLUDE_ROOT="$prefix/include" \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    quiet cmake --build "$work/headers" --parallel 2
    # What each header brings its includers: no socket interface, no more of Qt than it needs.
    /usr/bin/python3 "$src/tests/package/header_leaks.py" "$work/headers/compile_commands.json" ||
        fail "installed headers show the library's insides"
    out=$("$work/headers/oldinclude") || fail "oldinclude: $out"
    [ "$out" = "Server is not specified" ] || fail "oldinclude: $out"

    # Components: the ones asked for and what they need; an unknown one and another major
    # version are refused.
    quiet cmake -S "$src/tests/package/headers" -B "$work/components" \
        -DCMAKE_PREFIX_PATH="$prefix" -DKESTRAVA_MAIL_WANT_COMPONENTS=pop
    grep -qx -- "-- loaded: KestravaMail::core;KestravaMail::net;KestravaMail::message;KestravaMail::pop" \
        "$work/last.log" || fail "components for pop: $(grep loaded: "$work/last.log")"
    for bad in "-DKESTRAVA_MAIL_WANT_COMPONENTS=nosuch" "-DKESTRAVA_MAIL_WANT_VERSION=2.0"; do
        rm -rf "$work/refused"
        if cmake -S "$src/tests/package/headers" -B "$work/refused" -DCMAKE_PREFIX_PATH="$prefix" \
            -DKESTRAVA_MAIL_WANT_COMPONENTS=core "$bad" >"$work/refused.log" 2>&1; then
            fail "find_package accepted $bad"
        fi
    done
    ;;
pkg_config)
    install_package
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    requires=$(pkg-config --print-requires kestrava-mail-pop | tr '\n' ' ')
    [ "$requires" = "kestrava-mail-net kestrava-mail-message " ] || fail "pop requires: $requires"
    requires=$(pkg-config --print-requires kestrava-mail-ui | tr '\n' ' ')
    [ "$requires" = "kestrava-mail-core kestrava-mail-message Qt6Widgets Qt6DBus " ] ||
        fail "ui requires: $requires"
    quiet cmake -S "$src/examples" -B "$work/examples" "${consumer_flags[@]}" \
        -DKESTRAVA_EXAMPLES_PKGCONFIG=ON
    grep -q "Checking for module 'kestrava-mail-pop>=1.0'" "$work/last.log" ||
        fail "the examples did not use pkg-config"
    quiet cmake --build "$work/examples" --parallel 2
    run_examples "$work/examples"
    ;;
add_subdirectory)
    # A fresh tree of its own: shared libraries, no sanitizers (they are not part of a user's
    # build), so that visibility and the exports are what is tested.
    quiet cmake -S "$src/tests/package/subdir" -B "$work/subdir" -G Ninja \
        -DCMAKE_BUILD_TYPE=Debug -DPOSTWATCH_SOURCE_DIR="$src" -DBUILD_SHARED_LIBS=ON
    quiet cmake --build "$work/subdir" --parallel 4
    [ ! -e "$work/subdir/postwatch/app" ] || fail "the program was configured as well"
    [ ! -e "$work/subdir/postwatch/tests" ] || fail "the tests were configured as well"

    for name in $libraries; do
        so=$work/subdir/postwatch/mail/$name/libkestrava-mail-$name.so
        soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
        [ "$soname" = "libkestrava-mail-$name.so.1" ] || fail "$name soname: $soname"
        # Fewer of the library's symbols are exported than a static build defines globally:
        # inline members and everything without the export macro stay inside.
        static=$build/mail/$name/libkestrava-mail-$name.a
        if [ -f "$static" ]; then
            nm -gC --defined-only "$static" 2>/dev/null | grep ' ms::' | cut -d' ' -f3- |
                sort -u >"$work/static.syms"
            nm -DC --defined-only "$so" | grep ' ms::' | cut -d' ' -f3- | sort -u >"$work/shared.syms"
            exported=$(wc -l <"$work/shared.syms")
            hidden=$(comm -23 "$work/static.syms" "$work/shared.syms" | wc -l)
            [ "$exported" -gt 0 ] && [ "$hidden" -gt 0 ] ||
                fail "$name: $exported exported, $hidden hidden"
        fi
    done
    for want in "core:ms::StrToInt(std::basic_string_view" "core:typeinfo for ms::Exception" "net:ms::Winsock" \
        "net:typeinfo for ms::EmsTimedOutError" "pop:ms::TmsPOPClient::Login()" \
        "checker:ms::TmsMailboxCheck::Execute(" "checker:ms::ValidateMailbox(" \
        "message:ms::WriteBccHeader" "message:ms::TmsMessage::staticMetaObject"; do
        name=${want%%:*}
        nm -DC --defined-only "$work/subdir/postwatch/mail/$name/libkestrava-mail-$name.so" |
            grep -F " ${want#*:}" >/dev/null || fail "$name does not export ${want#*:}"
    done
    ldd "$work/subdir/examples/mailcheck" | grep 'libkestrava-mail-pop.so.1 => ' >/dev/null ||
        fail "mailcheck is not linked to the shared library"
    run_examples "$work/subdir/examples"
    ;;
exports)
    # A symbol a unit defines for other files (global, not weak: inline members are each
    # includer's own) and leaves hidden cannot be reached from a program linking the shared
    # library. Qt's generated qt_static_metacall is hidden by Qt itself.
    ls "$build"/mail/core/libkestrava-mail-core.so.* >/dev/null 2>&1 || {
        echo "not a shared build: $build"
        exit 77
    }
    for name in $libraries; do
        hidden=$(find "$build/mail/$name/CMakeFiles/mail$name.dir" -name '*.o' -print0 |
            xargs -0 readelf -sW |
            awk '$5 == "GLOBAL" && $6 == "HIDDEN" && $7 != "UND" { print $8 }' |
            grep -v 'qt_static_metacall' | c++filt | sort -u) || true
        [ -z "$hidden" ] || fail "kestrava-mail-$name leaves unexported: $hidden"
        so=$build/mail/$name/libkestrava-mail-$name.so
        soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
        [ "$soname" = "libkestrava-mail-$name.so.1" ] || fail "$name soname: $soname"
    done
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
