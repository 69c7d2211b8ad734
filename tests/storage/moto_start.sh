#!/bin/sh
# Starts moto_server (an S3 stand-in) on a free loopback port for the storage tests and
# records its port and process id in STATE_DIR. Without moto_server it records nothing
# but a note, and the S3 tests fail.
set -u
state_dir=$1
mkdir -p "$state_dir"
# A server left by an interrupted run of this build's tests is stopped first (only when the
# recorded process is still that moto_server).
if [ -f "$state_dir/pid" ]; then
  old=$(cat "$state_dir/pid")
  if grep -q moto_server "/proc/$old/cmdline" 2>/dev/null; then kill "$old" 2>/dev/null; fi
fi
rm -f "$state_dir/port" "$state_dir/pid"
if ! command -v moto_server >/dev/null 2>&1; then
  echo "moto_server is not installed" > "$state_dir/unavailable"
  echo "moto_server not found on PATH: the S3 tests will fail"
  exit 0
fi
rm -f "$state_dir/unavailable"
free_port() {
  for py in python3 python; do
    if command -v $py >/dev/null 2>&1; then
      $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' && return
    fi
  done
  echo $((20000 + $$ % 20000))
}
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  moto_server -H 127.0.0.1 -p "$port" </dev/null >"$state_dir/moto.log" 2>&1 &
  pid=$!
  i=0
  while [ $i -lt 100 ]; do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
      echo "$port" > "$state_dir/port"
      echo "$pid" > "$state_dir/pid"
      echo "moto_server listening on 127.0.0.1:$port (pid $pid)"
      exit 0
    fi
    sleep 0.2
    i=$((i + 1))
  done
  kill "$pid" 2>/dev/null
  echo "moto_server did not answer on port $port (attempt $attempt)"
done
echo "moto_server could not be started"
cat "$state_dir/moto.log"
exit 1
