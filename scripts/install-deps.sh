#!/usr/bin/env bash
# Installs every dependency of the build and the tests. Idempotent: apt runs only
# when a package is missing, so a prepared machine pays nothing.
set -euo pipefail

APT_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache mold
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev libmimalloc-dev libre2-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libstb-dev libwebp-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev
  libcurl4-openssl-dev libsimdjson-dev
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
