#!/usr/bin/env bash
# Fails when a C++ file of the tree is not formatted as .clang-format says;
# `make format` formats them. Tracked files and new ones not yet added count,
# ignored ones (build directories) do not. Skipped (77) outside a git checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "not a git checkout: nothing to check"
    exit 77
fi
git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h' |
    xargs -0 -r clang-format --dry-run --Werror
