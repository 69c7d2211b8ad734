#!/usr/bin/env bash
# Installs the compilers, libraries and tools the toolkit builds and tests with,
# from Debian's packages. Idempotent: when everything is present it returns at once.
# capstone 5, rapidfuzz-cpp and moto are not in Debian 12; they come from the next release,
# added as a second suite with a low pin priority so that nothing else is taken from it.
set -euo pipefail

NEXT_SUITE=trixie
BASE_PACKAGES=(
  build-essential cmake ninja-build pkg-config git file
  clang-16 lld-16 llvm-16 llvm-16-dev llvm-16-tools libclang-rt-16-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-aarch64-linux-gnu gcc-aarch64-linux-gnu
  # C++ for Cortex-M with exceptions (a test fixture, and the shape matrix): libstdc++ built
  # on newlib; the shape matrix (bench/shapes.sh) also builds on picolibc, and C++ for AArch64
  libstdc++-arm-none-eabi-newlib
  picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc g++-aarch64-linux-gnu
  # the AArch64 C library headers: only recommended by the cross compiler, so skipped below,
  # yet the benchmarks cross-build C programs (Lua, zlib) with it
  libc6-dev-arm64-cross
  # libcurl4-openssl-dev only suggests OpenSSL's headers, which the build needs itself
  libssl-dev libcurl4-openssl-dev libpugixml-dev libyaml-cpp-dev nlohmann-json3-dev
  libxxhash-dev zlib1g-dev libdeflate-dev libzstd-dev libgraphviz-dev libspdlog-dev libfmt-dev
  libpcre2-dev libtsl-ordered-map-dev libcli11-dev libgtest-dev libgmock-dev
  libedit-dev libffi-dev libncurses-dev libxml2-dev
  rustfilt dwz binutils pybind11-dev python3-dev
  pax-utils python3-pyelftools
  # the object-storage tests: an S3 server stand-in (python3-moto, below, whose server needs
  # flask-cors), the aws client, botocore's request signer, and curl to wait for the server
  awscli python3-botocore python3-flask-cors curl
  # the Python package's build backend and its installer (pip install --no-build-isolation .)
  python3-setuptools python3-wheel python3-pip python3-venv
)
NEXT_PACKAGES=(libcapstone-dev libcapstone5 librapidfuzz-cpp-dev python3-moto)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

missing=()
for p in "${BASE_PACKAGES[@]}" "${NEXT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# capstone must be 5: an older libcapstone-dev from the base release does not count.
if dpkg-query -W -f='${Version}' libcapstone-dev 2>/dev/null | grep -q '^4\.'; then
  missing+=(libcapstone-dev)
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

# Add the next release as a low-priority suite, derived from the machine's own Debian
# source entry, read as apt reads its configuration: every deb822 `*.sources` file of
# sources.list.d (whatever its name: provisioning tools name them otherwise), then the
# one-line `sources.list` and `*.list` files. The entry is the one of this release's
# suite with the main component, not the security archive's nor our own.
APT_ETC=${APT_ETC:-/etc/apt}
next_list=$APT_ETC/sources.list.d/next-release.sources
debian_source() {
  local f codename
  codename=$(. "${OS_RELEASE:-/etc/os-release}" && echo "${VERSION_CODENAME:-bookworm}")
  for f in "$APT_ETC"/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$next_list" ] || continue
    awk -v codename="$codename" 'BEGIN { RS = ""; FS = "\n" }
      {
        types = uris = suites = comps = signed = enabled = ""
        for (i = 1; i <= NF; i++) {
          line = $i; key = line; sub(/:.*/, "", key); sub(/^[^:]*:[ \t]*/, "", line)
          if (key == "Types") types = line; else if (key == "URIs") uris = line
          else if (key == "Suites") suites = line; else if (key == "Components") comps = line
          else if (key == "Signed-By") signed = line; else if (key == "Enabled") enabled = line
        }
        if (enabled == "no" || (" " types " ") !~ / deb / || (" " comps " ") !~ / main /) next
        if ((" " suites " ") !~ (" " codename " ")) next
        n = split(uris, u, /[ \t]+/)
        for (k = 1; k <= n; k++) if (u[k] != "" && u[k] !~ /security/) { split(signed, s, /[ \t]+/); print u[k], s[1]; exit }
      }' "$f" | grep . && return 0
  done
  for f in "$APT_ETC"/sources.list "$APT_ETC"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # deb [options] URI SUITE COMPONENT...
    awk -v codename="$codename" '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) while (i <= NF && $i !~ /\]$/) i++
        if ($i ~ /^\[/ || $i ~ /\]$/) i++
        uri = $i; suite = $(i + 1)
        main = 0
        for (k = i + 2; k <= NF; k++) if ($k == "main") main = 1
        if (suite == codename && main && uri !~ /security/) { print uri; exit }
      }' "$f" | grep . && return 0
  done
  return 1
}
# The pin is written first, and again whenever it is missing: a source entry without its
# pin would let apt upgrade the whole system to the next release.
next_pin=$APT_ETC/preferences.d/next-release-low
if [ ! -f "$next_pin" ]; then
  printf 'Package: *\nPin: release n=%s\nPin-Priority: 100\n' "$NEXT_SUITE" | $SUDO tee "$next_pin" >/dev/null
fi
if [ ! -f "$next_list" ]; then
  # (no process substitution: a chroot may have no /dev/fd)
  if ! entry=$(debian_source); then
    echo "install-deps: no Debian source entry found in $APT_ETC to derive the next release from" >&2
    exit 1
  fi
  read -r uri signed <<<"$entry"
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: $NEXT_SUITE"
    echo "Components: main"
    if [ -n "$signed" ]; then echo "Signed-By: $signed"; fi
  } | $SUDO tee "$next_list" >/dev/null
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${BASE_PACKAGES[@]}"
# Each named package from the next release and nothing else: "-t" would take their
# dependencies from there too, the C library among them.
$SUDO apt-get install -y -qq --no-install-recommends "${NEXT_PACKAGES[@]/%//$NEXT_SUITE}"
