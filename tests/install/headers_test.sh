#!/usr/bin/env bash
# Every public header compiles without a warning for every C and C++ user: alone and all
# together, with -Wall -Wextra -pedantic -Werror, as C89 (no // comments, no declarations
# after statements, no long long), C99, C11 and C17 and as C++11, C++14, C++17 and C++20,
# under gcc and, where installed, clang.
#   headers_test.sh INCLUDE_DIR...
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: headers_test.sh INCLUDE_DIR..." >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
includes=()
headers=()
for dir in "$@"; do
  includes+=(-I"$dir")
  for h in "$dir"/varnel/*.h; do [ -e "$h" ] && headers+=("varnel/$(basename "$h")"); done
done
[ ${#headers[@]} -ge 1 ] || { echo "FAIL: no headers in $*" >&2; exit 1; }
{ for h in "${headers[@]}"; do echo "#include <$h>"; done; echo "int main(void) { return 0; }"; } > "$tmp/all.c"
for h in "${headers[@]}"; do
  printf '#include <%s>\nint main(void) { return 0; }\n' "$h" > "$tmp/$(basename "$h" .h).c"
done

compilers=(gcc:c g++:c++)
if command -v clang >/dev/null && command -v clang++ >/dev/null; then compilers+=(clang:c clang++:c++); fi
failed=0 runs=0
for entry in "${compilers[@]}"; do
  cc=${entry%%:*} lang=${entry##*:}
  if [ "$lang" = c ]; then stds="c89 c99 c11 c17"; else stds="c++11 c++14 c++17 c++20"; fi
  for std in $stds; do
    for src in "$tmp"/*.c; do
      runs=$((runs + 1))
      if ! out=$("$cc" -std="$std" -Wall -Wextra -pedantic -Werror "${includes[@]}" -x "$lang" -fsyntax-only "$src" 2>&1); then
        echo "FAIL: $cc -std=$std: $(basename "$src" .c)"
        echo "$out" | head -20
        failed=$((failed + 1))
      fi
    done
  done
done
echo "${compilers[*]}: $((runs - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
