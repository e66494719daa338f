#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
set -eu
packages=(g++ make cmake libopenblas-dev libgtest-dev postgresql clang-format)
missing=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# A toolchain installed outside dpkg (cmake from pip, say) is good enough.
filtered=()
for pkg in "${missing[@]}"; do
    case "$pkg" in
        g++|make|cmake) command -v "$pkg" >/dev/null 2>&1 && continue ;;
    esac
    filtered+=("$pkg")
done
[ ${#filtered[@]} -eq 0 ] && exit 0

echo "Installing system packages: ${filtered[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${filtered[@]}"
