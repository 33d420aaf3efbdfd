#!/usr/bin/env bash
# Installs the Debian packages Corvalen builds, runs and tests with. Safe to run again:
# packages already present are left alone, and nothing is installed when nothing is missing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# Build and run.
packages=(
  build-essential cmake ninja-build pkg-config
  libre2-dev nlohmann-json3-dev libzip-dev libexpat1-dev libcpp-httplib-dev libboost-dev libssl-dev
  zlib1g-dev libspng-dev libtiff-dev libjpeg-dev libicu-dev libqpdf-dev libhpdf-dev libfmt-dev
  libfreetype-dev fonts-dejavu-core
  tesseract-ocr tesseract-ocr-eng poppler-utils
)
# Tests only (pass --tests).
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev qpdf python3-openpyxl curl git openssl
  chromium clang libclang-rt-14-dev clang-format-14 ccache
  # disks through FUSE (NTFS, exFAT) for the writers' tests
  fuse3 ntfs-3g exfat-fuse exfatprogs
)

want=("${packages[@]}")
if [ "${1:-}" = "--tests" ]; then want+=("${test_packages[@]}"); fi

missing=()
# Node.js may come from another source than Debian (its npm is bundled then); only ask Debian
# for it when there is no node at all.
if [ "${1:-}" = "--tests" ] && ! command -v node >/dev/null 2>&1; then want+=(nodejs npm); fi
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
