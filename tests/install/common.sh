# Sourced by the scripts of tests/install: a temporary prefix with the build tree installed
# into it, and the flags a C program gets from its pkg-config file.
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
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags varnel)
# The rpath makes the programs find the installed shared library, not a system one.
libs="$(pkg-config --libs varnel) -Wl,-rpath,$(pkg-config --variable=libdir varnel)"
