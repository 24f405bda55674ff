#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl zlib1g-dev libdeflate-dev libsqlite3-dev libxxhash-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev librsync-dev
  qt6-base-dev libx11-dev libxss-dev
  tinyproxy microsocks xvfb xdotool xauth procps time python3
  libpqxx-dev libcurl4-openssl-dev postgresql
  clang-14 libfuzzer-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The server's shared-storage tests run a real S3-compatible object store,
# s3rver, with Node.js. A Node.js that is already there (with its own npm)
# is used as it is.
if ! command -v s3rver >/dev/null 2>&1; then
  if ! command -v npm >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y --no-install-recommends nodejs npm
  fi
  npm install -g --no-fund --no-audit s3rver@3.7.1
fi
