# Sourced by the scripts of tests/install: a temporary prefix with the build tree installed
# into it, the flags a C program gets from its pkg-config file, and the checks that every
# installed copy (this prefix, the Debian packages) must pass.
#   . common.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/usr
step() { echo "== $*"; }
die() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
# lib/, or lib/<multiarch> when the build was configured for the prefix /usr.
libdir_name=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
export PKG_CONFIG_PATH=$prefix/$libdir_name/pkgconfig
cflags=$(pkg-config --cflags varnel)
# The rpath makes the programs find the installed shared library, not a system one.
libs="$(pkg-config --libs varnel) -Wl,-rpath,$(pkg-config --variable=libdir varnel)"

# make_payload FILE: every byte value, flow-control characters and '+' included, a dozen
# times over (3072 bytes), for sender_check.
make_payload() {
  local i
  for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done > "$tmp/bytes"
  for i in $(seq 12); do cat "$tmp/bytes"; done > "$1"
  [ "$(wc -c < "$1")" -eq 3072 ] || die "payload"
}

# check_man MANDIR SECTION NAME: man, reading MANDIR alone, shows the page NAME(SECTION).
check_man() {
  local shown
  shown=$(MANWIDTH=80 man -M "$1" -P cat "$2" "$3" 2>&1) || die "man $2 $3 (from $1): $shown"
  grep -qi "^$3($2) " <<<"$shown" || die "man $2 $3 showed another page: $(head -1 <<<"$shown")"
  grep -q '^NAME' <<<"$shown" || die "man $2 $3 has no NAME section"
}

# check_bad_configuration SEND_FILE PAYLOAD: the sender, given a machine string it cannot
# take, says why in one line and exits with 2.
check_bad_configuration() {
  local out rc
  set +e
  out=$("$1" -c "com1=modem clock=sometimes" 555 "$2" 2>&1)
  rc=$?
  set -e
  [ $rc -eq 2 ] && [ "$out" = "send_file: clock: unknown clock 'sometimes' (real or virtual)" ] \
    || die "$1: bad configuration gave $rc '$out'"
}

# check_c_programs PREFIX LIBDIR PAYLOAD: the sender check (examples/send_file.c between two
# virtual modems) built against the VARNEL installed in PREFIX (libraries in LIBDIR) as C
# programmers build it, each run on PAYLOAD: fully static with pkg-config --static, and
# from a C-only CMake project against varnel::varnel_static and varnel::varnel. (An
# exported PKG_CONFIG_SYSROOT_DIR applies.)
check_c_programs() {
  local root=$1 lib=$2 payload=$3 out=$tmp/c_programs.$RANDOM used
  mkdir -p "$out"
  step "a static C program with pkg-config --static ($root)"
  local static_cflags static_libs
  static_cflags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags varnel) || die "pkg-config --cflags"
  static_libs=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --static --libs varnel) || die "pkg-config --static"
  # glibc warns that getaddrinfo in a static program needs its shared libraries at run time.
  cc -static -std=c99 -Wall -Werror $static_cflags -I"$src/examples" "$src/tests/install/sender_check.c" \
    -o "$out/static" $static_libs > "$out/static.log" 2>&1 || { cat "$out/static.log" >&2; die "static link"; }
  used=$(readelf -d "$out/static" 2>&1)
  ! grep -q NEEDED <<<"$used" || die "the static program needs shared libraries: $used"
  "$out/static" "$payload" || die "the static program failed"

  step "a C-only CMake project against varnel::varnel_static and varnel::varnel ($root)"
  cmake -S "$src/tests/install/c_only" -B "$out/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root" \
    -DVARNEL_SOURCE_DIR="$src" > "$out/cmake.log" 2>&1 || { cat "$out/cmake.log" >&2; die "C-only configure"; }
  cmake --build "$out/cmake" > "$out/build.log" 2>&1 || { tail -30 "$out/build.log" >&2; die "C-only build"; }
  used=$(ldd "$out/cmake/sender_static")
  ! grep -q libvarnel <<<"$used" || die "sender_static uses a shared libvarnel: $used"
  used=$(ldd "$out/cmake/sender_shared" | awk '$1 == "libvarnel.so.0" {print $3}')
  [ "$(readlink -f "$used")" = "$(readlink -f "$lib/libvarnel.so.0")" ] || die "sender_shared uses '$used', not $lib's"
  "$out/cmake/sender_static" "$payload" || die "sender_static failed"
  "$out/cmake/sender_shared" "$payload" || die "sender_shared failed"
}
