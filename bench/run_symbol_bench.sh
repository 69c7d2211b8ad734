#!/bin/sh
# Times the symbol manager on a large real ELF beside llvm-nm --demangle.
#
# The ELF is Debian's unstripped AArch64 libstdc++ (package libstdc++6-12-dbg:arm64,
# about 22k symbol-table entries with C++ names, versions, a PLT and DWARF), fetched into
# a temporary folder with apt-get download and unpacked with dpkg-deb; nothing fetched
# is kept. apt must know the arm64 architecture; the script says how to add it rather than
# changing the machine's package configuration itself.
#
# usage: bench/run_symbol_bench.sh [BUILD_DIR]   (default: build/rel, a Release build)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/rel}
bench=$build/tools/symbol-bench
if [ ! -x "$bench" ]; then
  echo "building symbol-bench in $build" >&2
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALENT_TESTS=OFF >/dev/null
  cmake --build "$build" --target symbol-bench >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "apt does not know arm64 packages; as root: dpkg --add-architecture arm64 && apt-get update" >&2
  exit 2
fi
chmod 777 "$work"  # apt fetches as its own user
(cd "$work" && apt-get download -q libstdc++6-12-dbg:arm64 >/dev/null)
dpkg-deb -x "$work"/libstdc++6-12-dbg_*_arm64.deb "$work/root"
elf=$(find "$work/root" -name 'libstdc++.so.6.0.[0-9]*' -type f ! -name '*.py' | head -n 1)
if [ -z "$elf" ]; then
  echo "no libstdc++.so.6.0.* in the package" >&2
  exit 2
fi
echo "ELF: ${elf#$work/root}"
"$bench" "$elf"
