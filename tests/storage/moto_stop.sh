#!/bin/sh
# Stops the moto_server that moto_start.sh started (by its recorded process id only).
state_dir=$1
[ -f "$state_dir/pid" ] || exit 0
pid=$(cat "$state_dir/pid")
kill "$pid" 2>/dev/null
i=0
while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
kill -9 "$pid" 2>/dev/null
rm -f "$state_dir/pid" "$state_dir/port"
exit 0
