#!/usr/bin/env bash
# Builds the Debian packages of debian/ from a copy of the source tree (dpkg-buildpackage
# -us -uc -b, the package build of debian/rules: no test suite), checks them with lintian
# (no error) and for what each must hold, unpacks them into a root of their own (the
# machine's /usr is left alone) and uses them as their users would: man shows the pages,
# the programs run, a C program links fully static with pkg-config --static and from a
# C-only CMake project against both libraries, and the examples the -dev package ships
# build and run. Exits 77 (a skip, for ctest) where the package tools are missing.
#   deb_test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/common.sh"

skip() { echo "SKIP: $*"; exit 77; }
command -v dpkg-buildpackage >/dev/null || skip "no dpkg-buildpackage (dpkg-dev)"
(cd "$src" && dpkg-checkbuilddeps) || skip "the build dependencies of debian/control are missing"
command -v man >/dev/null || die "no man (man-db)"

step "the source tree, copied (the build writes beside and into it)"
copy=$tmp/src/varnel
mkdir -p "$copy"
(cd "$src" && tar --exclude-vcs --exclude=./build --exclude='./build-*' --exclude='./obj-*' -cf - .) |
  tar -C "$copy" -xf -
if ls "$src"/man/*.[1-8] >/dev/null 2>&1; then
  # The pages the programs and the C API are documented by.
  for page in probax.1 varnel-modem.1 varnel.3 varnel-wiring.7; do
    [ -f "$src/man/$page" ] || die "man/$page is missing"
  done
else
  echo "NOTE: this tree has no man/ pages: the packages are built with the fixture pages of tests/install/man/"
  mkdir -p "$copy/man"
  cp "$src"/tests/install/man/*.[1-8] "$copy/man/"
fi

version=$(dpkg-parsechangelog -l "$copy/debian/changelog" -S Version)
project_version=$(sed -n 's/^project(varnel VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ "$version" = "$project_version" ] || die "debian/changelog says $version, CMakeLists.txt $project_version"

step "dpkg-buildpackage -us -uc -b"
start=$(date +%s)
# Symbols check level 4: an export added or gone without debian/libvarnel0.symbols fails.
(cd "$copy" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DPKG_GENSYMBOLS_CHECK_LEVEL=4 \
  dpkg-buildpackage -us -uc -b > "$tmp/build.log" 2>&1) || { tail -60 "$tmp/build.log" >&2; die "dpkg-buildpackage"; }
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { echo "$tmp/src/$1_${version}_$arch.deb"; }
for p in libvarnel0 libvarnel-dev varnel-tools libvarnel0-dbgsym varnel-tools-dbgsym; do
  [ -f "$(deb $p)" ] || die "no package $p: $(ls "$tmp/src")"
done
echo "built in $(( $(date +%s) - start )) s"

if command -v lintian >/dev/null; then
  step "lintian"
  lintian_out=$(lintian --tag-display-limit 0 "$tmp/src/varnel_${version}_$arch.changes" 2>&1 || true)
  [ -z "$lintian_out" ] || echo "$lintian_out"
  ! grep -q '^E: ' <<<"$lintian_out" || die "lintian errors"
else
  echo "NOTE: no lintian: the packages are not linted"
fi

step "what each package holds"
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
lib=/usr/lib/$multiarch
declare -A want=(
  [libvarnel0]="$lib/libvarnel.so.0 $lib/libvarnel.so.$version"
  [libvarnel-dev]="/usr/include/varnel/level1.h /usr/include/varnel/level2.h /usr/include/varnel/modem.h
    /usr/include/varnel/machine.h /usr/include/varnel/port.h /usr/include/varnel/return_codes.h
    /usr/include/varnel/version.h $lib/libvarnel.a
    $lib/libvarnel.so $lib/pkgconfig/varnel.pc $lib/cmake/varnel/varnelConfig.cmake
    $lib/cmake/varnel/varnelConfigVersion.cmake $lib/cmake/varnel/varnelTargets.cmake
    /usr/share/doc/libvarnel-dev/examples/CMakeLists.txt /usr/share/doc/libvarnel-dev/examples/terminal.c
    /usr/share/doc/libvarnel-dev/examples/send_file.c"
  [varnel-tools]="/usr/bin/probax /usr/bin/varnel-modem"
)
# Sections 1 and 7 (the programs, the wiring they take) with the programs, 3 with the headers.
for page in "$copy"/man/*.[1-8]; do
  name=$(basename "$page"); section=${name##*.}
  case $section in 3) p=libvarnel-dev ;; *) p=varnel-tools ;; esac
  want[$p]+=" /usr/share/man/man$section/$name.gz"
done
for p in "${!want[@]}"; do
  contents "$p" > "$tmp/$p.files"
  for f in ${want[$p]}; do grep -qx "$f" "$tmp/$p.files" || die "$p lacks $f"; done
  [ "$(field "$p" Version)" = "$version" ] || die "$p version"
done
internal=$(grep '\.h$' "$tmp/libvarnel-dev.files" | grep -v '^/usr/include/varnel/' || true)
[ -z "$internal" ] || die "libvarnel-dev has internal headers: $internal"
# The runtime library alone (a libvarnel1 can be installed beside it).
extra=$(grep -v -e '/$' -e "^$lib/libvarnel\.so\.0" -e '^/usr/share/doc/libvarnel0/' "$tmp/libvarnel0.files" || true)
[ -z "$extra" ] || die "libvarnel0 holds more than the library: $extra"
depends=$(field libvarnel-dev Depends)
for d in "libvarnel0 (= $version)" libtelnet-dev zlib1g-dev; do
  grep -qF "$d" <<<"$depends" || die "libvarnel-dev does not depend on $d: $depends"
done
for p in libvarnel0 varnel-tools; do
  grep -q 'libc6 (>= ' <<<"$(field "$p" Depends)" || die "$p has no shlibs dependencies: $(field "$p" Depends)"
done
grep -q 'libtelnet2' <<<"$(field libvarnel0 Depends)" || die "libvarnel0 does not depend on libtelnet2"
control=$tmp/control
dpkg-deb -e "$(deb libvarnel0)" "$control"
grep -qx 'activate-noawait ldconfig' "$control/triggers" || die "libvarnel0 has no ldconfig trigger"
grep -qx "libvarnel 0 libvarnel0 (>= $version)" "$control/shlibs" || die "libvarnel0 shlibs: $(cat "$control/shlibs")"
grep -qx ' varnel_power_on@VARNEL_0 [0-9.]*' "$control/symbols" || die "libvarnel0 has no symbols file"
# Stripped, the debugging information in the -dbgsym packages.
mkdir -p "$tmp/dbg"
for p in libvarnel0-dbgsym varnel-tools-dbgsym; do dpkg-deb -x "$(deb $p)" "$tmp/dbg"; done

step "unpacked into a root of its own"
root=$tmp/root
for p in libvarnel0 libvarnel-dev varnel-tools; do dpkg-deb -x "$(deb $p)" "$root"; done
for f in "$root$lib/libvarnel.so.$version" "$root/usr/bin/probax" "$root/usr/bin/varnel-modem"; do
  sections=$(readelf -S "$f")
  ! grep -q '\.debug_info' <<<"$sections" || die "$f is not stripped"
  id=$(readelf -n "$f" | awk '/Build ID:/ {print $3}')
  [ -f "$tmp/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || die "no -dbgsym file for $f"
done
if command -v apt-get >/dev/null; then
  # Their dependencies resolve on this machine (a simulation: nothing is installed).
  apt-get -s -qq install "$(deb libvarnel0)" "$(deb libvarnel-dev)" "$(deb varnel-tools)" > "$tmp/apt.log" 2>&1 ||
    { cat "$tmp/apt.log" >&2; die "the packages' dependencies do not resolve"; }
fi
# The package's varnel.pc names /usr (pkg-config then leaves the system's directories out
# of the flags); the root is its sysroot. The CMake package finds the root it lies in.
grep -qx 'prefix=/usr' "$root$lib/pkgconfig/varnel.pc" || die "varnel.pc: $(head -1 "$root$lib/pkgconfig/varnel.pc")"
export PKG_CONFIG_PATH=$root$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
[ "$(pkg-config --modversion varnel)" = "$version" ] || die "the package's varnel.pc"
pc_libs=$(pkg-config --libs varnel)
[ "$(echo $pc_libs)" = "-L$root$lib -lvarnel" ] || die "the package's varnel.pc gives $pc_libs"

printf '#include <stdio.h>\n#include <varnel/machine.h>\nint main(void) { return puts(VARNEL_VERSION) < 0; }\n' > "$tmp/v.c"
cc -std=c99 -Wall -Werror $(pkg-config --cflags varnel) "$tmp/v.c" -o "$tmp/v" || die "VARNEL_VERSION"
[ "$("$tmp/v")" = "$version" ] || die "the package's VARNEL_VERSION is $("$tmp/v")"

step "man shows the pages"
for page in "$copy"/man/*.[1-8]; do
  name=$(basename "$page")
  check_man "$root/usr/share/man" "${name##*.}" "${name%.*}"
done

step "the programs run"
for program in probax varnel-modem; do
  help_text=$(LD_LIBRARY_PATH=$root$lib "$root/usr/bin/$program" --help 2>&1) || die "$program --help"
  grep -q "$program" <<<"$help_text" || die "$program --help: $help_text"
done

make_payload "$tmp/payload"
check_c_programs "$root/usr" "$root$lib" "$tmp/payload"

step "the examples of libvarnel-dev, built with CMake against the root"
examples=$root/usr/share/doc/libvarnel-dev/examples
cmake -S "$examples" -B "$tmp/examples" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$tmp/examples" >/dev/null || die "the packaged examples did not build"
cc -Wall -Werror "$src/tests/install/pty_drive.c" -o "$tmp/pty_drive" -lutil
"$tmp/pty_drive" "$tmp/examples/terminal" 1 "com1=loopback"
check_bad_configuration "$tmp/examples/send_file" "$tmp/payload"
echo "== Debian packages test passed ($(( $(date +%s) - start )) s from the build on)"
