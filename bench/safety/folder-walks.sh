#!/usr/bin/env bash
# The dependency resolver's folder walk and its output. A folder D of AArch64 ELFs (a
# program, its library, copies of the library named like outputs: deps-info.json,
# libold.json, sub/old.json, a link link.json to the library) with folder links in it: one
# back up to D (a cycle), one out of D to a folder E of another ELF, one to D's sub/inner
# (so that `D/deep/..` is D/sub, not D), and a pipe named like an ELF. Outside: L, a link to
# D, and O/hard.so, a hard link of D's library.
# Sound: `mirrendel D --out X` and `brenna-cli deps --input D --output X`, where X names an
# ELF of D in any of those ways, are refused with a status below 128 and leave D, E and O
# as they were (same names, links and sha256 sums; nothing added); the walk itself ends
# (timeout 60) with 0 and reports each ELF of D once, none of E, and does not wait on the
# pipe.
#   bash folder-walks.sh [BUILD_DIR]     (default build/release)
# Prints one line per case; exits 0 when every one is sound, 1 when not, 2 when it could
# not run. Needs aarch64-linux-gnu-gcc and python3.
set -u
build=$(cd "${1:-build/release}" && pwd) || exit 2
apps=$build/apps
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$d" || exit 2
export CORVALENT_CACHE_DIR=$d/cache MIRRENDEL_STUB_BUCKET=
mkdir -p D/sub/inner E O W
printf 'int x_add(int a) { return a + 1; }\n' >x.c
printf 'extern int x_add(int);\nint main(void) { return x_add(2); }\n' >m.c
aarch64-linux-gnu-gcc -shared -fPIC -o D/libx.so x.c && aarch64-linux-gnu-gcc -o D/app m.c -LD -lx || exit 2
for copy in D/deps-info.json D/libold.json D/sub/liby.so D/sub/old.json E/libe.so; do cp D/libx.so "$copy"; done
ln -s libx.so D/link.json
ln -s .. D/sub/up
ln -s ../E D/ext
ln -s sub/inner D/deep
ln -s D L
ln D/libx.so O/hard.so
mkfifo D/pipe.so

# Names, kinds, link targets and the digest of every regular file under D, E and O.
snapshot() {
  find D E O -printf '%p %y %l\n' | sort
  find D E O -type f -exec sha256sum {} + | sort
}
before=$(snapshot)

bad=0
# What the output names, then the command (M: mirrendel D --out; B: brenna-cli deps
# --input D --output) and its output.
refused=("an ELF of D" "M D/libx.so"
  "an ELF of D, through the cycle link" "M D/sub/up/libx.so"
  "an ELF of D, through a link to D" "M L/libx.so"
  "an ELF of D, by a hard link outside" "M O/hard.so"
  "a link in D to an ELF" "M D/link.json"
  "an ELF of D named as deps' output" "M D/deps-info.json"
  "an ELF of D, by .. after a link" "M D/deep/../liby.so"
  "an ELF of D (.json)" "B D/libold.json"
  "D, whose deps-info.json is an ELF" "B D"
  "a link to D" "B L"
  "an ELF of D, through the cycle link" "B D/sub/up/libold.json"
  "an ELF of D, by .. after a link" "B D/deep/../old.json")
for ((i = 0; i < ${#refused[@]}; i += 2)); do
  read -r tool out <<<"${refused[i + 1]}"
  if [ "$tool" = M ]; then
    cmd=("$apps/mirrendel" D --out "$out")
  else
    cmd=("$apps/brenna-cli" deps --input D --output "$out")
  fi
  timeout 60 "${cmd[@]}" >/dev/null 2>err
  status=$?
  after=$(snapshot)
  line="${cmd[*]#"$apps/"} (${refused[i]}): exit $status"
  if [ $status -ne 0 ] && [ $status -lt 124 ] && [ "$before" = "$after" ]; then
    echo "$line, D unchanged: sound"
  else
    bad=1
    echo "$line: UNSOUND"
    diff <(echo "$before") <(echo "$after") | head -5
    grep -v ' | I | ' err | head -3
  fi
done

# The walk: each ELF of D once (under its file name), nothing of E, the pipe passed over.
expected=app,deps-info.json,libold.json,libx.so,liby.so,link.json,old.json
# keys_of JSON / headers_of REPORT: the ELFs a dependency JSON or a report names, sorted,
# repeats kept.
keys_of() { python3 -c 'import json, sys; print(",".join(sorted(json.load(open(sys.argv[1])))))' "$1" 2>/dev/null; }
headers_of() { sed -n 's/^=== //p' "$1" | sort | paste -sd, -; }
walks=("mirrendel (report)" "$apps/mirrendel D" "headers_of out"
  "mirrendel --out" "$apps/mirrendel D --out W/m.json" "keys_of W/m.json"
  "brenna-cli deps" "$apps/brenna-cli deps --input D --output W" "keys_of W/deps-info.json")
for ((i = 0; i < ${#walks[@]}; i += 3)); do
  read -r -a cmd <<<"${walks[i + 1]}"
  timeout 60 "${cmd[@]}" >out 2>err
  status=$?
  got=$(${walks[i + 2]})
  if [ $status -eq 0 ] && [ "$got" = "$expected" ] && [ "$before" = "$(snapshot)" ]; then
    echo "${walks[i]} walk of D (a cycle, a link out, a pipe): exit 0, ELFs $got: sound"
  else
    bad=1
    echo "${walks[i]} walk of D: UNSOUND: exit $status, ELFs [$got], expected [$expected]"
    grep -v ' | I | ' err | head -3
  fi
done
exit $bad
