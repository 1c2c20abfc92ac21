#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the screenshots need, when any is missing,
# and any further packages named as arguments.
set -euo pipefail
packages=(cmake ninja-build g++ ccache qtbase5-dev qttools5-dev qttools5-dev-tools
          iproute2 nftables iputils-ping traceroute procps dnsmasq-base python3 time xvfb
          dpkg-dev file lintian desktop-file-utils systemd util-linux
          fonts-inter xdotool imagemagick iperf3 openssl)
# Scripts that need more (the fuzz build wants clang) name those packages as arguments.
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
