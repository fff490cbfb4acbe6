# Debian packages the build and the tests need; sourced by ./run-tests and ./probax.
# ensure_packages PKG... installs the missing ones with apt-get when run as root, and
# otherwise names them and fails.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them (as root: apt-get install ${missing[*]}) and run this again." >&2
    return 1
  fi
}

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libncurses-dev libtelnet-dev)
# clang and its runtime libraries (libFuzzer, the sanitizers) for the fuzz targets; socat for
# the benchmarks that measure our lines beside it; groff-base and mandoc to check man/; for
# the install tests, zlib1g-dev (a static link of libvarnel, under libtelnet), man-db, and
# the package tools that build and lint the Debian packages.
TEST_PACKAGES=(libgtest-dev googletest libbenchmark-dev tmux pkg-config picocom ser2net python3-serial mgetty minicom clang libclang-rt-dev socat
               groff-base mandoc zlib1g-dev man-db dpkg-dev debhelper lintian)
