#!/usr/bin/env bash
# A recorded line as a test fixture, built against the installed copy: the file sender's
# session with the virtual modem is recorded on the real clock with trace=, then the
# example is run against replay:TRACEFILE in virtual time, once as it is (it passes and
# its line is the recorded one) and once changed to send one byte of the file otherwise
# (the difference is reported at that byte, through varnel_last_error() and the trace).
#   replay_test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/common.sh"

step "build the sender, its recorder and a sender that changes byte 42 of the file"
cc -std=c99 -Wall -Werror $cflags "$src/examples/send_file.c" -o "$tmp/send_file" $libs
cc -std=c99 -Wall -Werror $cflags -I"$src/examples" "$src/tests/install/sender_check.c" -o "$tmp/sender_check" $libs
# The change a programmer might make by mistake: one byte of the first chunk flipped.
sed 's|^\(    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) {\)$|\1\n        if (*sent == 0 \&\& got > 41) chunk[41] ^= 0x20;|' \
  "$src/examples/send_file.c" > "$tmp/changed.c"
[ "$(diff "$src/examples/send_file.c" "$tmp/changed.c" | grep -c '^>')" -eq 1 ] || die "the change did not apply"
cc -std=c99 -Wall -Werror $cflags "$tmp/changed.c" -o "$tmp/changed" $libs

payload="$tmp/letter.txt"
printf 'Dear receiver, this is the file that the modem carries; it ends here.\r\n' > "$payload"
size=$(wc -c < "$payload")
ch=$(cut -c42 "$payload")  # the 'm' of "modem"; the changed sender sends 'M'
flipped_ch=$(echo "$ch" | tr a-z A-Z)
[ "$ch" != "$flipped_ch" ] || die "byte 42 of the file is not a small letter"
byte=$(printf '%02X' "'$ch")
flipped=$(printf '%02X' "'$flipped_ch")

step "record: the sender dials COM3's answering modem, real clock, trace on"
start=$(date +%s%N)
"$tmp/sender_check" "$payload" "com1=modem:5550001 com3=modem:5550003 trace=$tmp/session.trace" \
  || die "the recorded session failed"
echo "recorded in $(( ($(date +%s%N) - start) / 1000000 )) ms of real time"
session=$tmp/session.trace
grep -q '^# varnel line trace 1$' "$session" || die "no trace header"
grep -q ' COM1 in     CTS DSR DCD$' "$session" || die "no carrier recorded on COM1"
com1() { grep ' COM1 ' "$1" | awk '{$1 = ""; print}'; }
last_time() { tail -n 1 "$1" | awk '{print $1}'; }

step "replay the recording against the same program, virtual time"
start=$(date +%s%N)
out=$("$tmp/send_file" -c "clock=virtual com1=replay:$session trace=$tmp/same.trace" 555-0003 "$payload" 2>&1) \
  || die "the same program diverged: $out"
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$out" = "send_file: $size bytes sent to 555-0003" ] || die "the same program said '$out'"
! grep -q ' replay ' "$tmp/same.trace" || die "a divergence in the trace of a passing replay"
# The line is the recorded one, event for event (only the plug's name differs).
diff <(com1 "$session" | sed 's/^ COM1 \(un\)\{0,1\}plug .*/plug/') \
     <(com1 "$tmp/same.trace" | sed 's/^ COM1 \(un\)\{0,1\}plug .*/plug/') >/dev/null \
  || die "the replayed line differs from the recorded one"
echo "a session of $(last_time "$tmp/same.trace") s replayed in $elapsed ms"

step "replay it against the changed program: the difference at byte 42 of the file"
set +e
out=$("$tmp/changed" -c "clock=virtual com1=replay:$session trace=$tmp/changed.trace" 555-0003 "$payload" 2>&1)
rc=$?
set -e
[ $rc -eq 1 ] || die "the changed program exited $rc: $out"
# The recording's tx events on COM1 end with the file, so byte 42 is this character.
tx_lines=$(grep -n ' COM1 tx     [0-9A-F][0-9A-F]' "$session" | cut -d: -f1)
total=$(echo "$tx_lines" | wc -l)
nth=$((total - size + 42))
line=$(echo "$tx_lines" | sed -n "${nth}p")
recorded=$(sed -n "${line}p" "$session" | awk '{print $1}')
want="diverged at [0-9.]*: expected tx $byte '$ch' ($session:$line, recorded at $recorded), got tx $flipped '$flipped_ch' (character #$nth)"
echo "$out" | grep -qx "send_file: COM1 replay: $want" || die "the report: '$out', not '$want'"
# The time is when the wrong character went out, as this run's trace has it; the trace
# holds the same report.
at=$(echo "$out" | sed 's/.*diverged at \([0-9.]*\):.*/\1/')
grep -q "^ *$at COM1 tx     $flipped '$flipped_ch'$" "$tmp/changed.trace" || die "no tx $flipped at $at in the run's trace"
grep -q "^ *$at COM1 replay diverged: expected tx $byte '$ch' ($session:$line, " "$tmp/changed.trace" \
  || die "the run's trace lacks the divergence"
[ "$(grep -c ' replay ' "$tmp/changed.trace")" -eq 1 ] || die "reported more than once"
echo "$out"
echo "== replay test passed"
