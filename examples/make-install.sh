#!/usr/bin/env bash
# Makes a place to run the agent on the sample gateway install:
#   examples/make-install.sh <dest>
# creates <dest>/gateway (a copy of examples/gateway), <dest>/registry (a
# hive whose "SOFTWARE\kestralon\Kestralon Edge Gateway" value "Install_Dir"
# is <dest>/gateway), <dest>/windows and <dest>/services, and prints the
# export lines of the settings for that place:
#   eval "$(examples/make-install.sh /tmp/orva-demo)"
set -euo pipefail
if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: $0 <dest>" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$1"
dest="$(cd "$1" && pwd)"

rm -rf "$dest/gateway"
cp -R "$here/gateway" "$dest/gateway"
mkdir -p "$dest/windows" "$dest/services"

# The hive's on-disk form: one folder per key, values in its ".values" file
# as "<type>\t<name>\t<data>" lines, '\' in data written as "\\".
key="$dest/registry/SOFTWARE/kestralon/Kestralon Edge Gateway"
mkdir -p "$key"
install_dir="${dest//\\/\\\\}/gateway"
printf 'REG_SZ\tInstall_Dir\t%s\n' "$install_dir" > "$key/.values"

quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
echo "export WINDIR=$(quote "$dest/windows")"
echo "export ORVA_REGISTRY_DIR=$(quote "$dest/registry")"
echo "export ORVA_SERVICES_DIR=$(quote "$dest/services")"
