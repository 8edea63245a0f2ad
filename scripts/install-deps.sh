#!/usr/bin/env bash
# Installs every Debian package needed to build, test and benchmark qoz-fsp.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  lld                   # the linker (see CMakeLists.txt)
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev liblzma-dev libisal-dev
  libicu-dev            # international host names of endpoints and proxies (UTS #46)
  libfmt-dev libtomlplusplus-dev libcli11-dev libtbb-dev
  libhowardhinnant-date-dev
  libfuse3-dev fuse3
  s3fs rclone fio bc    # peer mounts (tests/mount) and the mount benchmarks (bench/mount)
  linux-perf strace     # where a mount benchmark's time goes (profiles, system-call counts)
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl
  clang-19 libclang-rt-19-dev
  libspdlog-dev         # the mount benchmarks' A/B build of an older tree, which logged through it
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
