#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and uses it as a C programmer would:
# the installed headers alone (as C99 and as C++), both examples built twice (CMake
# find_package; pkg-config and plain cc -std=c99 -Wall -Werror), the file sender between
# two virtual modems in virtual time (also linked fully static with pkg-config --static,
# and from a C-only CMake project against both libraries), the terminal on a pty, and the
# manual pages with man. The Debian packages have deb_test.sh.
#   install_test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/common.sh"

step "install into a temporary prefix"
(cd "$prefix" && find . -type f -o -type l | sort) > "$tmp/files"
lib=$libdir_name
for f in include/varnel/level1.h include/varnel/level2.h include/varnel/modem.h include/varnel/machine.h \
         include/varnel/port.h include/varnel/return_codes.h include/varnel/version.h $lib/libvarnel.a $lib/libvarnel.so \
         $lib/libvarnel.so.0 $lib/pkgconfig/varnel.pc $lib/cmake/varnel/varnelConfig.cmake \
         $lib/cmake/varnel/varnelConfigVersion.cmake $lib/cmake/varnel/varnelTargets.cmake; do
  grep -qx "./$f" "$tmp/files" || die "not installed: $f"
done
if [ -f "$build/probax" ]; then grep -qx "./bin/probax" "$tmp/files" || die "probax not installed"; fi
grep -qx "./bin/varnel-modem" "$tmp/files" || die "varnel-modem not installed"
# Whole outputs, not pipes into grep -q: its early exit would end the writer with SIGPIPE,
# which pipefail counts as a failure.
help_text=$("$prefix/bin/varnel-modem" --help)
grep -q '^usage: varnel-modem' <<<"$help_text" || die "installed varnel-modem --help"
# The public headers only: nothing of the tree's own folders.
headers=$(grep '\.h$' "$tmp/files" | grep -v '^./include/varnel/' || true)
[ -z "$headers" ] || die "internal headers installed: $headers"
dynamic=$(objdump -p "$prefix/$lib/libvarnel.so")
grep -q 'SONAME *libvarnel\.so\.0$' <<<"$dynamic" || die "no SONAME libvarnel.so.0"

step "the shared library exports the C API of the headers and nothing else"
# Functions and data the installed headers declare, against the dynamic symbols defined.
sed -n 's/^\(extern \)\{0,1\}\(const \)\{0,1\}[A-Za-z_][A-Za-z0-9_]*[ *]\{1,\}\**\([a-z][a-z0-9_]*\)[[(;].*/\3/p' \
  "$prefix"/include/varnel/*.h | sort -u > "$tmp/declared"
nm -D --defined-only "$prefix/$lib/libvarnel.so" | awk '$3 !~ /^VARNEL_/ {sub(/@.*/, "", $3); print $3}' | sort -u > "$tmp/exported"
extra=$(comm -13 "$tmp/declared" "$tmp/exported" | tr '\n' ' ')
missing=$(comm -23 "$tmp/declared" "$tmp/exported" | tr '\n' ' ')
[ -z "$extra" ] || die "exported but not in the headers: $extra"
[ -z "$missing" ] || die "in the headers but not exported: $missing"

step "each public header compiles alone as C99 and as C++"
for h in "$prefix"/include/varnel/*.h; do
  name=varnel/$(basename "$h")
  printf '#include <%s>\nint main(void) { return 0; }\n' "$name" > "$tmp/h.c"
  cc -std=c99 -Wall -Wextra -Werror -I"$prefix/include" -c "$tmp/h.c" -o /dev/null \
    || die "$name as C99"
  c++ -std=c++17 -Wall -Werror -I"$prefix/include" -x c++ -c "$tmp/h.c" -o /dev/null || die "$name as C++"
done

step "the installed <varnel/version.h> is the package's version"
printf '#include <stdio.h>\n#include <varnel/machine.h>\nint main(void) { return puts(VARNEL_VERSION) < 0; }\n' > "$tmp/v.c"
cc -std=c89 -Wall -Werror -I"$prefix/include" "$tmp/v.c" -o "$tmp/v" || die "VARNEL_VERSION"
[ "$("$tmp/v")" = "$(pkg-config --modversion varnel)" ] || die "VARNEL_VERSION '$("$tmp/v")' is not varnel.pc's"

step "examples with CMake find_package(varnel CONFIG)"
cmake -S "$src/examples" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null || die "examples did not build with CMake"

step "examples with pkg-config and cc -std=c99 -Wall -Werror"
[ "$(pkg-config --modversion varnel)" = "$(sed -n 's/^Version: //p' "$build/varnel.pc")" ] || die "modversion"
mkdir -p "$tmp/pc"
for ex in terminal send_file receive_file; do
  cc -std=c99 -Wall -Werror $cflags "$src/examples/$ex.c" -o "$tmp/pc/$ex" $libs || die "$ex with pkg-config"
done
cc -std=c99 -Wall -Werror $cflags -I"$src/examples" "$src/tests/install/sender_check.c" -o "$tmp/pc/sender_check" $libs
cc -Wall -Werror "$src/tests/install/pty_drive.c" -o "$tmp/pty_drive" -lutil
# Linked against the installed shared library, not the build tree's.
used=$(ldd "$tmp/pc/terminal" | awk '$1 == "libvarnel.so.0" {print $3}')
[ "$(readlink -f "$used")" = "$(readlink -f "$prefix/$lib/libvarnel.so.0")" ] || die "terminal uses '$used', not the installed library"

step "README.md's C program"
{ echo '#include <stdio.h>'; awk '/^```c$/{f=1;next} /^```$/{f=0} f' "$src/README.md"; } > "$tmp/readme.c"
cc -std=c99 -Wall -Werror $cflags "$tmp/readme.c" -o "$tmp/readme" $libs || die "README.md's program"
"$tmp/readme" || die "README.md's program failed"

step "varnel(3)'s example program, and what the page says it prints"
# The page's first two example blocks: the program, then its output; roff's escapes undone.
man_block() {
  awk -v n="$1" '/^\.SH EXAMPLES/ {e = 1} e && /^\.EX/ {k++; if (k == n) {f = 1; next}} f && /^\.EE/ {exit} f' \
    "$src/man/varnel.3" | sed -e 's/\\e/\\/g' -e 's/^\\&//' -e 's/\\-/-/g'
}
man_block 1 > "$tmp/manpage.c"
grep -q 'int main(void)' "$tmp/manpage.c" || die "no program in varnel.3's EXAMPLES"
cc -std=c99 -Wall -Wextra -Werror $cflags "$tmp/manpage.c" -o "$tmp/manpage" $libs || die "varnel.3's program"
out=$(timeout 60 "$tmp/manpage") || die "varnel.3's program failed: $out"
[ "$out" = "$(man_block 2)" ] || die "varnel.3's program printed '$out', not what the page says"

step "the file sender between two virtual modems in virtual time"
make_payload "$tmp/payload"
"$tmp/pc/sender_check" "$tmp/payload"
for bin in "$tmp/cmake/send_file" "$tmp/pc/send_file"; do check_bad_configuration "$bin" "$tmp/payload"; done

step "examples/README.md's first run: send_file dials receive_file over TCP on 127.0.0.1"
# The headline as a new user runs it, on the real clock (about 25 s: the modem's reset and
# dialling, then 3 KiB at 2400 bit/s), on a port that was free a moment ago.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
grep -q 'receive_file received.bin' "$src/examples/README.md" && grep -q 'send_file -c "com1=modem,raw" 127.0.0.1:2323' \
  "$src/examples/README.md" || die "examples/README.md's headline is not the one tested here"
(cd "$tmp" && exec timeout 90 "$tmp/pc/receive_file" -c "com1=listen:$port" -t 60 received.bin > receiver.out) &
receiver=$!
listening() { awk -v p="$(printf ':%04X' "$port")" '$2 ~ p"$" && $4 == "0A" {f = 1} END {exit !f}' /proc/net/tcp; }
for _ in $(seq 100); do listening && break; sleep 0.1; done
listening || { kill "$receiver"; die "receive_file does not listen on 127.0.0.1:$port"; }
out=$(timeout 90 "$tmp/pc/send_file" -c "com1=modem,raw" "127.0.0.1:$port" "$tmp/payload" 2>&1) \
  || { kill "$receiver"; die "send_file: $out"; }
wait "$receiver" || die "receive_file failed: $(cat "$tmp/receiver.out")"
[ "$out" = "send_file: 3072 bytes sent to 127.0.0.1:$port" ] || die "send_file said '$out'"
[ "$(cat "$tmp/receiver.out")" = "receive_file: 3072 bytes received" ] || die "receive_file said '$(cat "$tmp/receiver.out")'"
cmp "$tmp/payload" "$tmp/received.bin" || die "received.bin is not the file sent"
# Nobody calls: it gives up when asked, and says so.
set +e
out=$(timeout 30 "$tmp/pc/receive_file" -c "com1=listen:$port" -t 1 "$tmp/nothing.bin" 2>&1)
rc=$?
set -e
[ $rc -eq 1 ] && [ "$out" = "receive_file: nobody connected in 1 s" ] || die "receive_file alone gave $rc '$out'"

step "the terminal on a pty, COM1 on a loopback plug"
for bin in "$tmp/cmake/terminal" "$tmp/pc/terminal"; do
  "$tmp/pty_drive" "$bin" 1 "com1=loopback"
done

check_c_programs "$prefix" "$prefix/$lib" "$tmp/payload"

step "the manual pages: man/NAME.N in section N, shown by man"
pages=$(cd "$src" && ls man/*.[1-8] 2>/dev/null || true)
if [ -z "$pages" ]; then
  echo "NOTE: this tree has no man/ pages; deb_test.sh checks the install rule on fixture pages"
fi
for page in $pages; do
  name=$(basename "$page"); section=${name##*.}
  cmp -s "$src/$page" "$prefix/share/man/man$section/$name" || die "$page not installed to share/man/man$section"
  check_man "$prefix/share/man" "$section" "${name%.*}"
done
echo "== install test passed"
