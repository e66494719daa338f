#!/usr/bin/env bash
# Prints the path of a working Python 3.13 interpreter: python3.13 on PATH, else pyenv's.
set -u
candidates=(python3.13)
for dir in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin; do
    candidates+=("$dir/python3.13")
done
for py in "${candidates[@]}"; do
    # pyenv shims exist on PATH even when they cannot run 3.13: try each one.
    if "$py" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
        "$py" -c 'import sys; print(sys.executable)'
        exit 0
    fi
done
echo "error: no Python 3.13 found (tried python3.13 on PATH and ~/.pyenv/versions/3.13*)" >&2
exit 1
