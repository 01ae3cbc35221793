#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what the project's .clang-format makes of it.
# Fix with: clang-format -i $(git ls-files '*.h' '*.cpp')
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
command -v "$CLANG_FORMAT" >/dev/null || CLANG_FORMAT=clang-format
mapfile -t files < <(git ls-files '*.h' '*.cpp')
"$CLANG_FORMAT" --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files follow .clang-format"
