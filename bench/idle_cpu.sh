#!/usr/bin/env bash
# CPU time that an idle probax takes in real time: probax runs in a private tmux server,
# waits at its menu for a key (menu), or sits in a library wait where nothing happens
# (wait: wait_v1; delay: delay_v1; iwait: iwait_v1 on the COM2 loopback plug), and after a settling pause we read its user + system time from /proc/PID/stat
# over a window of SECONDS (default 10). The goal is at most 2 % of one core.
# pty-free and pty-held: at its menu with COM2 on a pty that nobody has open, or that this
# script holds open and keeps silent.
#
#   bench/idle_cpu.sh [BUILD_DIR] [SECONDS] [menu|wait|delay|iwait|pty-free|pty-held]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
window="${2:-10}"
mode="${3:-menu}"
probax="$build/probax"
[ -x "$probax" ] || { echo "idle_cpu: no $probax (build it first)" >&2; exit 1; }
command -v tmux >/dev/null || { echo "idle_cpu: tmux is not installed" >&2; exit 1; }

sock="varnel-idle-$$"
tmp="$(mktemp -d)"
cleanup() { tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

extra=""
case "$mode" in pty-*) extra="--com2 pty:$tmp/com2" ;; esac
tmux -L "$sock" -f /dev/null new-session -d -s idle -x 100 -y 30 \
  "sh -c 'echo \$\$ > $tmp/pid; exec \"$probax\" $extra'"
for _ in $(seq 50); do [ -s "$tmp/pid" ] && break; sleep 0.1; done
pid="$(cat "$tmp/pid")"

screen_has() { tmux -L "$sock" capture-pane -p -t idle | grep -q -- "$1"; }
for _ in $(seq 100); do screen_has "Function :" && break; sleep 0.1; done
screen_has "Function :" || { echo "idle_cpu: probax did not reach its menu" >&2; exit 1; }

send() {
  tmux -L "$sock" send-keys -t idle -l "$1"; tmux -L "$sock" send-keys -t idle Enter; sleep 0.3
}
case "$mode" in
  menu|pty-free) ;;                                # INT 16h: waiting for the function number
  pty-held) exec 3<>"$tmp/com2" ;;                 # this shell holds the slave open, silent
  wait) send 23; send 30000; expect="Sleeping" ;;  # wait_v1: 30000 ticks on the tick count
  delay) send 20; send 30000; expect="Sleeping" ;; # delay_v1: 30 s of calibrated delay
  iwait)                                           # iwait_v1 on COM2 (loopback), nothing comes
    for k in 1 2 50 50 3 760; do send "$k"; done
    tmux -L "$sock" send-keys -t idle x; sleep 0.3
    send 14; send 2; send 30000; expect="cancel wait" ;;
  *) echo "idle_cpu: mode is menu, wait, delay, iwait, pty-free or pty-held" >&2; exit 2 ;;
esac
if [ -n "${expect:-}" ]; then
  screen_has "$expect" || { echo "idle_cpu: probax does not show '$expect'" >&2; exit 1; }
fi
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz="$(getconf CLK_TCK)"
t0="$(ticks)"; s0="$(date +%s.%N)"
sleep "$window"
t1="$(ticks)"; s1="$(date +%s.%N)"
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$s0" -v e="$s1" -v mode="$mode" 'BEGIN {
  cpu = (b - a) / hz; wall = e - s;
  printf "probax idle (%s): %.2f s CPU in %.1f s wall = %.2f %% of one core\n", mode, cpu, wall, 100 * cpu / wall
}'
