#!/usr/bin/env bash
# Runs stopped by a signal while a tool they started runs: brenna (its trace decoder),
# brenna_scan -o (brenna's decoder under it), quenby process (its workers' decoders) and
# brimwell (its stub generator, LLVM_TOOL_IFS), each tool a stand-in that writes its pid
# and sleeps. Each program gets SIGHUP, SIGINT and SIGTERM once the stand-in runs; quenby
# also SIGKILL (its workers must notice their parent is gone).
# Sound: the program ends with 128 + the signal (killed by SIGKILL for SIGKILL), no
# stand-in is alive 10 s later, and (but for SIGKILL) the run's folder holds what it held
# before: no output or temporary folder, no `.part` file, TMPDIR empty.
#   bash signals.sh [BUILD_DIR]     (default build/release)
# Prints one line per program and signal; exits 0 when every one is sound, 1 when not, 2
# when it could not run. Needs arm-none-eabi-gcc, aarch64-linux-gnu-gcc and python3.
set -u
build=$(cd "${1:-build/release}" && pwd) || exit 2
apps=$build/apps
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$d" || exit 2
mkdir w
cat >fw.c <<'EOF'
volatile unsigned sink;
unsigned __attribute__((noinline)) step(unsigned n) { return n * 3 + sink; }
int __attribute__((noinline)) main(void) { return (int)step(sink); }
void Reset_Handler(void) { sink = (unsigned)main(); for (;;) {} }
EOF
printf 'int x_add(int a) { return a + 1; }\n' >x.c
arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O1 -nostartfiles -Wl,-e,Reset_Handler -o fw.elf fw.c || exit 2
aarch64-linux-gnu-gcc -shared -fPIC -o libx.so x.c || exit 2
# The stand-in: its pid into `pids`, then a minute's sleep.
printf '#!/bin/sh\necho $$ >> "%s/pids"\nexec sleep 60\n' "$d" >sleeper
chmod +x sleeper

# Starts a command with SIGHUP, SIGINT and SIGTERM at their defaults (whatever this shell
# ignores) and its standard error into ERR, signals it once `pids` has a line, and prints
# how it ended: "exit N", "signal N", or "done before" when it ended first.
#   python3 stop.py SIGNAL PIDS ERR COMMAND...
cat >stop.py <<'EOF'
import os, signal, subprocess, sys, time
sig, pids, err, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
def defaults():
    for s in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(s, signal.SIG_DFL)
p = subprocess.Popen(cmd, preexec_fn=defaults, stdout=subprocess.DEVNULL, stderr=open(err, "w"))
deadline = time.time() + 60
while not (os.path.exists(pids) and os.path.getsize(pids) > 0):
    if p.poll() is not None or time.time() > deadline:
        p.kill(); p.wait()
        print("done before"); sys.exit()
    time.sleep(0.02)
p.send_signal(sig)
r = p.wait()
print(f"signal {-r}" if r < 0 else f"exit {r}")
EOF

# Every name under w, its kind and, for a file, its size.
snapshot() { (cd w && find . -printf '%p %y %s\n' | sort); }
# alive PID: the process runs (a zombie has ended).
alive() { [ -r /proc/$1/stat ] && [ "$(sed 's/.*) //' /proc/$1/stat | cut -c1)" != Z ]; }

# Program, then its command line (run in w, W standing for w's full path).
programs=("brenna" "$apps/brenna -f W/cfg.yml -x W/run.ad --out-full W/out --out-lite W/lite -l error"
  "brenna_scan -o" "$apps/brenna_scan W/root -c 0 -g $d/sleeper -o W/scan -l error"
  "quenby process" "$apps/quenby -g $d/sleeper process -t W/root/P/1.0/cortexm/Data/B1/traces -o W/qo"
  "brimwell" "$apps/brimwell --input-dir W/libs --output-dir W/st")
bad=0
for ((i = 0; i < ${#programs[@]}; i += 2)); do
  signals="1 2 15"
  [ "${programs[i]}" = "quenby process" ] && signals="1 2 15 9"
  for sig in $signals; do
    # A fresh copy of every input.
    rm -rf w pids && mkdir -p w/tmp w/elfs w/libs w/root/P/1.0/cortexm/Bins
    cp fw.elf w/elfs/fw.elf
    cp fw.elf w/root/P/1.0/cortexm/Bins/fw.elf
    cp libx.so w/libs/
    printf 'CALL fw.elf Reset_Handler\n' >w/run.ad
    printf 'kestrum: %s\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [%s]\n' "$d/sleeper" "$d/w/elfs" >w/cfg.yml
    printf '[trace]\nArchitecture = armcortexm\nBaremetal = yes\n' >w/root/P/1.0/cortexm/config.ini
    for t in t1 t2; do
      mkdir -p w/root/P/1.0/cortexm/Data/B1/traces/$t
      printf 'CALL fw.elf Reset_Handler\n' >w/root/P/1.0/cortexm/Data/B1/traces/$t/${t}_a.ad
    done
    before=$(snapshot)
    read -r -a cmd <<<"${programs[i + 1]//W/$d/w}"
    ended=$(cd w && TMPDIR=$d/w/tmp CORVALENT_CACHE_DIR=$d/cache LLVM_TOOL_IFS=$d/sleeper MIRRENDEL_STUB_BUCKET='' \
      python3 "$d/stop.py" $sig "$d/pids" "$d/err" "${cmd[@]}")
    # The stand-ins have 10 s to go.
    survivors=""
    for ((t = 0; t < 100; t++)); do
      survivors=""
      for p in $(cat pids 2>/dev/null); do alive $p && survivors+=" $p"; done
      [ -z "$survivors" ] && break
      sleep 0.1
    done
    for p in $survivors; do kill -9 $p 2>/dev/null; done
    after=$(snapshot)
    want="exit $((128 + sig))"
    [ $sig = 9 ] && want="signal 9"
    why=()
    [ "$ended" = "$want" ] || why+=("$ended, not $want")
    [ -z "$survivors" ] || why+=("stand-ins alive 10 s later:$survivors")
    if [ $sig != 9 ]; then
      parts=$(find w -name '*.part*' | head -3)
      [ -z "$parts" ] || why+=(".part files: $(echo $parts)")
      [ -z "$(ls -A w/tmp)" ] || why+=("left in TMPDIR: $(ls -A w/tmp | head -3 | paste -sd' ')")
      [ "$before" = "$after" ] || why+=("left: $(diff <(echo "$before") <(echo "$after") | sed -n 's/^> //p' | head -4 | paste -sd' ')")
    fi
    line="${programs[i]}, signal $sig: $ended, $(wc -w <pids 2>/dev/null || echo 0) stand-ins started"
    if [ ${#why[@]} -eq 0 ]; then
      echo "$line, none alive 10 s later$([ $sig != 9 ] && echo ', nothing left'): sound"
    else
      bad=1
      echo "$line: UNSOUND: $(IFS=';'; echo "${why[*]}")"
      grep -v ' | I | ' err 2>/dev/null | head -3
    fi
  done
done
exit $bad
