#!/usr/bin/env bash
# loaded_host.sh TAVMON TAVSIM [SECONDS [BUSY]]: tavmon polling tavsim over
# a pty on a busy PC. Both run on one CPU with BUSY (default 3) spinning
# processes beside them, so the program is often woken late; at the end
# the status requests it made and how they were answered, from its own
# metrics. A short reply shows as communications down on the screen.
# CPU=N runs them on CPU N (default: the last); NICE=N runs tavmon at that
# niceness (default 0) and IDLE=1 in the idle scheduling class, so that
# the spinners delay its wake-ups longer; SIM_CPU=N runs tavsim on another
# CPU, unloaded, so that its answers come on time.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: ${0##*/} TAVMON TAVSIM [SECONDS [BUSY]]" >&2; exit 2; }
tavmon=$(realpath "$1") tavsim=$(realpath "$2") secs=${3:-60} busy=${4:-3}
cpu=${CPU:-$(($(nproc) - 1))}  # CPU=N picks another
dir=$(mktemp -d /tmp/loaded-host-XXXXXX)
sock="$dir/tmux.sock"
sim_cpu=${SIM_CPU:-$cpu}
sched="nice -n ${NICE:-0}"
[ "${IDLE:-0}" = 1 ] && sched="chrt -i 0"
port=$((20000 + RANDOM % 20000))
pids=()
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

taskset -c "$sim_cpu" "$tavsim" >"$dir/sim.out" 2>/dev/null &
pids+=($!)
while [ ! -s "$dir/sim.out" ]; do sleep 0.05; done
pty=$(head -n 1 "$dir/sim.out")

for _ in $(seq "$busy"); do
  taskset -c "$cpu" sh -c 'while :; do :; done' &
  pids+=($!)
done

cd "$dir"
tmux -S "$sock" -f /dev/null new-session -d -x 80 -y 25 \
  "TERM=xterm TAVMON_COM1=$pty $sched taskset -c $cpu $tavmon --metrics 127.0.0.1:$port"
sleep "$secs"
metrics=$(curl -s "http://127.0.0.1:$port/metrics" || true)
tmux -S "$sock" send-keys Escape
sleep 0.5
get() { awk -v k="$1" '$1 == k { print $2 }' <<<"$metrics"; }
echo "$(basename "$tavmon") against tavsim on $pty, ${secs} s, $busy busy processes on CPU $cpu (tavsim on $sim_cpu), tavmon under $sched:"
echo "  polls $(get tavmon_polls_total)  complete $(get tavmon_poll_replies_complete_total)" \
  " short $(get tavmon_poll_replies_short_total)  timeouts $(get tavmon_poll_timeouts_total)"
