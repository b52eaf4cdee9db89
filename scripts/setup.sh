#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then
# configures and builds one tree.
#   scripts/setup.sh [build-dir] [sanitize: "" | address | thread | fuzz] [targets...]
# "fuzz" is a clang build with the libFuzzer targets under fuzz/ (its own
# sanitizers: ASan + UBSan).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$root/build}"
sanitize="${2:-}"
shift $(( $# > 2 ? 2 : $# )) || true
targets=("$@")

packages=(g++ cmake ninja-build pkg-config curl
          libgtest-dev libgmock-dev libbenchmark-dev
          libxml2-dev zlib1g-dev liblzma-dev libboost-dev libace-dev liblog4cplus-dev
          wrk nginx-light)
# libFuzzer and clang's sanitizer run-times come with libclang-rt-dev.
if [[ $sanitize == fuzz ]]; then packages+=(clang libclang-rt-dev); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
fi

if [[ $sanitize == fuzz ]]; then
  configure=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON -DSANITIZE=)
else
  configure=(-DSANITIZE="$sanitize")
fi
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
if ((${#targets[@]})); then
  cmake --build "$build_dir" --target "${targets[@]}"
else
  cmake --build "$build_dir"
fi
