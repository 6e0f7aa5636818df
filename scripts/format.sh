#!/bin/sh
# Formats every C and C++ source of the project in place with the house style
# (.clang-format). Installs clang-format from Debian packages when missing.
set -eu
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends clang-format ||
    { $SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends clang-format; }
fi
git ls-files -z '*.cpp' '*.cc' '*.h' '*.c' | xargs -0 clang-format -i --style=file
