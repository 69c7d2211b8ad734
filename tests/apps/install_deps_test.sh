#!/usr/bin/env bash
# scripts/install-deps.sh's apt set-up, on the apt configurations that provisioning tools
# write: it must find this release's Debian entry whatever the file's name and format, write
# the next release's source with the entry's key, and always its low pin. apt-get and
# dpkg-query are stand-ins on PATH (every package missing; apt-get records its arguments),
# so nothing is installed.
#   install_deps_test.sh SOURCE_DIR
set -euo pipefail
script=$1/scripts/install-deps.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "$*" >>"%s/apt-get.log"\n' "$work" >"$work/bin/apt-get"
printf '#!/bin/sh\n"$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
printf 'VERSION_CODENAME=bookworm\n' >"$work/os-release"
failures=0

# check NAME EXPECTED_URI EXPECTED_KEY: runs the script on $work/etc; the written source
# must name the URI and key ("" for none), and the pin must be there.
check() {
  local name=$1 uri=$2 key=$3 out status=0
  rm -f "$work/apt-get.log"
  out=$(PATH=$work/bin:$PATH APT_ETC=$work/etc OS_RELEASE=$work/os-release bash "$script" 2>&1) || status=$?
  local written=$work/etc/sources.list.d/next-release.sources problem=""
  if [ $status -ne 0 ]; then problem="exit $status: $out"
  elif ! grep -qx "URIs: $uri" "$written"; then problem="source: $(tr '\n' ' ' <"$written")"
  elif [ -n "$key" ] && ! grep -qx "Signed-By: $key" "$written"; then problem="no key: $(tr '\n' ' ' <"$written")"
  elif [ -z "$key" ] && grep -q "Signed-By" "$written"; then problem="a key: $(tr '\n' ' ' <"$written")"
  elif ! grep -qx "Pin-Priority: 100" "$work/etc/preferences.d/next-release-low"; then problem="no pin"
  elif ! grep -q "/trixie" "$work/apt-get.log" || grep -q -- "-t trixie" "$work/apt-get.log"; then
    problem="installs: $(tr '\n' ' ' <"$work/apt-get.log")"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name: $problem" >&2
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}
fresh() { rm -rf "$work/etc" && mkdir -p "$work/etc/sources.list.d" "$work/etc/preferences.d"; }

# mmdebstrap: one line in sources.list, no key
fresh
echo "deb http://deb.debian.org/debian bookworm main" >"$work/etc/sources.list"
check "one-line entry without a key" http://deb.debian.org/debian ""

# the installer's deb822 file, security archive first
fresh
cat >"$work/etc/sources.list.d/debian.sources" <<'S'
Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
S
check "deb822 entry after the security archive" http://mirror.example/debian /usr/share/keyrings/debian-archive-keyring.gpg

# another tool's file name, beside a third-party one-line source
fresh
printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n' \
  >"$work/etc/sources.list.d/0000debian.sources"
echo "deb [arch=amd64] https://vendor.example/apt stable main" >"$work/etc/sources.list.d/vendor.list"
check "deb822 file of another name" http://deb.debian.org/debian ""

# an interrupted earlier run left the source without its pin
fresh
echo "deb [signed-by=/k.gpg] http://deb.debian.org/debian bookworm main" >"$work/etc/sources.list"
printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie\nComponents: main\n' \
  >"$work/etc/sources.list.d/next-release.sources"
check "a source left without its pin" http://deb.debian.org/debian ""

# no Debian entry at all: a clear refusal
fresh
echo "deb https://vendor.example/apt stable main" >"$work/etc/sources.list"
if out=$(PATH=$work/bin:$PATH APT_ETC=$work/etc OS_RELEASE=$work/os-release bash "$script" 2>&1) ||
  ! grep -q "no Debian source entry found" <<<"$out"; then
  echo "FAIL no entry: $out" >&2
  failures=$((failures + 1))
else
  echo "ok no entry"
fi
exit $((failures > 0))
