#!/usr/bin/env bash
# The manual pages of man/: each formats without a warning (groff; mandoc's lint too when it
# is installed), varnel(3) names every function and variable the installed headers declare,
# and varnel-wiring(7) describes every wire kind probax's --help lists.
#   man_pages_test.sh SOURCE_DIR [BUILD_DIR]
set -euo pipefail
src=$(cd "$1" && pwd)
build=${2:-}
fail=0
die() { echo "FAIL: $*" >&2; fail=1; }

pages=("$src"/man/*.[1-8])
[ -e "${pages[0]}" ] || { echo "FAIL: no pages in $src/man" >&2; exit 1; }
command -v groff >/dev/null || { echo "FAIL: groff is not installed (groff-base)" >&2; exit 1; }
for page in "${pages[@]}"; do
  out=$(groff -man -wall -z "$page" 2>&1) || die "groff failed on $page"
  [ -z "$out" ] || die "groff on $(basename "$page"):"$'\n'"$out"
  if command -v mandoc >/dev/null; then
    # Style notes are shown; warnings, errors and what mandoc cannot format fail.
    out=$(mandoc -T lint "$page" 2>&1 || true)
    [ -z "$out" ] || echo "$out"
    ! grep -Eq ': (WARNING|ERROR|UNSUPP|BADARG)' <<<"$out" || die "mandoc -T lint on $(basename "$page")"
  fi
done
command -v mandoc >/dev/null || echo "mandoc is not installed: only groff checked the pages"

# The headers' functions and variables (as the install test reads them), each in varnel(3).
names=$(sed -n 's/^\(extern \)\{0,1\}\(const \)\{0,1\}[A-Za-z_][A-Za-z0-9_]*[ *]\{1,\}\**\([a-z][a-z0-9_]*\)[[(;].*/\3/p' \
  "$src"/include/varnel/*.h | sort -u)
[ "$(wc -l <<<"$names")" -gt 50 ] || die "too few names read from the headers: $names"
for name in $names; do
  grep -Eq "(^|[^a-z0-9_])${name}([^a-z0-9_]|$)" "$src/man/varnel.3" || die "varnel.3 does not name $name"
done

# Every wire kind of the help, by its word, as a tagged paragraph of varnel-wiring(7).
if [ -n "$build" ] && [ -x "$build/probax" ]; then
  help=$("$build/probax" --help)
  words=$(awk '/^WIRE is what/ {f = 1; next} f && /^$/ {exit} f && /^  [a-z0-9]/ {print $1}' <<<"$help" |
          sed 's/[:[].*//' | sort -u)
  [ "$(wc -l <<<"$words")" -ge 13 ] || die "too few wire kinds read from probax --help: $words"
  for word in $words; do
    grep -Eq "^\\.B[IR]? ${word}(:| |\$)" "$src/man/varnel-wiring.7" || die "varnel-wiring.7 has no entry for '$word'"
  done
fi
[ $fail -eq 0 ] && echo "${#pages[@]} pages checked"
exit $fail
