#!/usr/bin/env bash
# Large folder listings through a real mount of qoz-fsp on qoz-emulator: every object the service
# holds is listed exactly once, whatever the paging. The folder holds several service pages of
# objects (1,000 keys a page) with names of many lengths up to 240 bytes, so that the service's
# page ends, the file system's internal listing chunks and the kernel's readdir replies fall at
# different entries. The directory cache is off (TTL 0), so every listing is taken afresh, and the
# folder is changed (objects added and removed on the service and through the mount) while
# listings are under way: the objects present throughout must each be seen exactly once. Last, a
# name as long as a key may be is listed with the rest, and a folder where one object's HEAD always
# fails cannot be listed. Names with ":" or "\" cannot be created, made by mkdir, linked or renamed
# to, and those another client stored are listed but answer "Invalid argument" to stat, read, move
# and removal.
# Usage: listing_mount_test.sh QOZ_FSP QOZ_EMULATOR [ROUNDS]
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened.
set -uo pipefail

fsp=${1:?usage: listing_mount_test.sh QOZ_FSP QOZ_EMULATOR [ROUNDS]}
emulator=${2:?usage: listing_mount_test.sh QOZ_FSP QOZ_EMULATOR [ROUNDS]}
rounds=${3:-3}
. "$(dirname "$0")/mount_lib.sh"
command -v python3 >/dev/null || skip "python3 is missing"
start_emulator LSTAK LSTSK --s3-listen 127.0.0.1:0 --enable-control
s3port=""
for _ in $(seq 100); do
  s3port=$(sed -n 's|^qoz-emulator S3 dialect listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/emulator.log")
  [ -n "$s3port" ] && break
  sleep 0.1
done
[ -n "$s3port" ] || { cat "$work/emulator.log"; echo "FAILED: no S3 dialect port"; exit 1; }
s3="http://127.0.0.1:$s3port"
s3curl() { curl -sS --fail --max-time 30 --aws-sigv4 "aws:amz:r1:s3" --user "LSTAK:LSTSK" \
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"; }
export -f s3curl
export s3

# 2,600 names: a running number first (distinct, sorted as seeded), then filler to a length
# between 12 and 240 bytes that varies from name to name.
count=2600
python3 - "$count" > "$work/names" <<'EOF'
import sys
n = int(sys.argv[1])
for i in range(n):
    head = f"obj-{i:05d}-"
    print(head + "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36] * ((i * 37) % 229 + 1))
EOF
sort "$work/names" > "$work/expected"

# Seeding: every put must succeed, and the service must then hold exactly these keys. One curl
# process sends them all, 16 at a time: a process per object cost minutes of CPU.
sed "s|.*|upload-file = \"/dev/null\"\nurl = \"$s3/flat/big/&\"|" "$work/names" > "$work/seed.curl"
if ! s3curl --no-progress-meter --parallel --parallel-max 16 -K "$work/seed.curl" > /dev/null; then
  echo "FAILED: seeding the folder through the S3 dialect"; exit 1
fi
# Only the seeded keys: the folder's listing through the service, page by page (each page after
# the last key of the one before; the names need no escaping, the "/" is escaped for the signature).
service_keys() {
  local after="" page
  : > "$work/service-keys"
  while :; do
    page=$(s3curl "$s3/flat?list-type=2&prefix=big%2F${after:+&start-after=big%2F$after}") || return 1
    grep -o '<Key>[^<]*</Key>' <<< "$page" | sed 's|<Key>big/\(.*\)</Key>|\1|' >> "$work/service-keys"
    grep -q '<IsTruncated>true</IsTruncated>' <<< "$page" || break
    after=$(tail -1 "$work/service-keys")
  done
}
service_keys || { echo "FAILED: listing the seeded folder through the service"; exit 1; }
sort "$work/service-keys" | cmp -s - "$work/expected" ||
  { echo "FAILED: the service does not hold exactly the seeded keys ($(wc -l < "$work/service-keys"))"; exit 1; }
echo "ok   seeded $count objects"

qoz_opts="region=r1,endpoint=http://localhost:$qoz_port,access_key_id=LSTAK,secret_access_key=LSTSK,readdir_cache_ttl=0"
mount_bg /qoz/flat G: "$qoz_opts" listing || { cat "$work/listing.out"; echo "FAILED: the mount"; exit 1; }
dir=$(drive_dir G:)/big

# check_once LABEL FILE: FILE (names seen, one a line) holds every expected name exactly once.
check_once() {
  local dups missing
  dups=$(sort "$2" | uniq -d | wc -l)
  missing=$(sort -u "$2" | comm -23 "$work/expected" - | wc -l)
  if [ "$dups" -eq 0 ] && [ "$missing" -eq 0 ]; then
    echo "ok   $1"
  else
    fail "$1: $missing of $count names missing, $dups names seen twice"
    sort -u "$2" | comm -23 "$work/expected" - | head -5
  fi
}

for round in $(seq "$rounds"); do
  # A quiet folder: `ls -l` (readdirplus and a stat per entry) and `ls -f` show the seeded names.
  ls -l "$dir" > "$work/ls-l" 2> "$work/ls-l.err" || fail "round $round: ls -l failed: $(head -3 "$work/ls-l.err")"
  n=$(grep -c '^-' "$work/ls-l")  # files only: "total" and the folder lines are no entries
  [ "$n" -eq "$count" ] && echo "ok   round $round: ls -l shows $count files" ||
    fail "round $round: ls -l shows $n files of $count"
  ls -f "$dir" | grep -v '^\.\.\?$' > "$work/ls-f"
  check_once "round $round: ls -f lists each name once" "$work/ls-f"

  # A busy folder: a reader that pauses between its reads of the folder while objects come and go
  # on the service and through the mount, with other listings running beside it.
  churn() {
    local i
    for i in $(seq 40); do
      s3curl -T /dev/null "$s3/flat/big/zz-extra-$round-$i" > /dev/null
      s3curl -X DELETE "$s3/flat/big/zz-extra-$round-$((i - 1))" > /dev/null
      : > "$dir/aa-local-$round-$i"
      rm -f "$dir/aa-local-$round-$((i - 1))"
    done
    s3curl -X DELETE "$s3/flat/big/zz-extra-$round-40" > /dev/null
    rm -f "$dir/aa-local-$round-40"
  }
  churn &
  churner=$!
  beside=()
  for k in 1 2 3; do
    ls -f "$dir" > "$work/beside-$k" 2>&1 &
    beside+=($!)
  done
  python3 - "$dir" > "$work/slow" <<'EOF'
import os, sys, time
# os.scandir reads the folder a getdents buffer at a time; the pauses let the folder change
# between two reads.
with os.scandir(sys.argv[1]) as it:
    for i, entry in enumerate(it):
        if i % 150 == 0:
            time.sleep(0.05)
        print(entry.name)
EOF
  wait "$churner" "${beside[@]}"
  grep -v '^\(zz-extra\|aa-local\)-' "$work/slow" > "$work/slow-seeded"
  check_once "round $round: a slow reader under changes sees each seeded name once" "$work/slow-seeded"
  for k in 1 2 3; do
    grep -v '^\(zz-extra\|aa-local\)-\|^\.\.\?$' "$work/beside-$k" > "$work/beside-seeded"
    check_once "round $round: listing $k beside it sees each seeded name once" "$work/beside-seeded"
  done
done

# A name that fills the whole key (longer than a name the kernel can look up) is listed with the
# others.
long=$(printf 'L%.0s' $(seq $((1024 - 5))))
for name in a b "$long"; do
  s3curl -T /dev/null "$s3/flat/long/$name" > /dev/null || fail "seeding long/ (${name:0:8})"
done
if ls -f "$(drive_dir G:)/long" > "$work/long" 2> "$work/long.err"; then
  n=$(grep -c -v '^\.\.\?$' "$work/long")
  [ "$n" -eq 3 ] && grep -qx "$long" "$work/long" && echo "ok   a folder with an over-long name is listed whole" ||
    fail "long/: $n names listed of 3"
else
  fail "long/: ls -f failed: $(head -3 "$work/long.err" | cut -c1-200)"
fi

# Names with ":" or "\" have no form on this file system: a create, mkdir, symbolic link or
# rename to one answers "Invalid argument" and stores nothing (the renamed file stays where it
# was). Objects another client stored under such names are listed with the others; a stat, read,
# move or removal of one answers "Invalid argument" and leaves the object stored, so removing
# their folder ends "Directory not empty".
# refused LABEL COMMAND...: the command fails with "Invalid argument".
refused() {
  local label=$1 err
  shift
  if err=$("$@" 2>&1); then
    fail "$label succeeded"
  elif [[ "$err" == *"Invalid argument"* ]]; then
    echo "ok   $label answers Invalid argument"
  else
    fail "$label: $err"
  fi
}
# stored_keys PREFIX: the keys the service holds under PREFIX, one line, each followed by a space.
stored_keys() { s3curl "$s3/flat?list-type=2&prefix=$1" | grep -o '<Key>[^<]*</Key>' | sed 's|</\?Key>||g' | tr '\n' ' '; }
names=$(drive_dir G:)/names
mkdir "$names" || fail "mkdir names"
touch "$names/src" || fail "touch names/src"
# to_name OP PATH: makes PATH by OP ("mv" moves names/src there).
to_name() {
  case $1 in
    touch) touch "$2" ;;
    mkdir) mkdir "$2" ;;
    "ln -s") ln -s target "$2" ;;
    mv) mv "$names/src" "$2" ;;
  esac
}
for name in 'a:b' 'a\b'; do
  for op in touch mkdir "ln -s" mv; do
    refused "$op to $name" to_name "$op" "$names/$name"
  done
done
[ -f "$names/src" ] || fail "a refused rename moved names/src"
stored=$(stored_keys names%2F)
[ "$stored" = "names/ names/src " ] && echo "ok   refused names stored nothing" || fail "refused names stored keys: $stored"

for key in u/a%3Ab u/c%5Cd u/plain; do
  s3curl -T /dev/null "$s3/flat/$key" > /dev/null || fail "seeding $key"
done
u=$(drive_dir G:)/u
listed=$(ls -f "$u" 2>&1 | grep -v '^\.\.\?$' | sort | tr '\n' ' ')
[ "$listed" = 'a:b c\d plain ' ] && echo "ok   names with : and \\ stored by another client are listed" ||
  fail "u/ lists: $listed"
# on_stored OP PATH
on_stored() {
  case $1 in
    stat) stat "$2" ;;
    cat) cat "$2" ;;
    mv) mv "$2" "$u/moved" ;;
    rm) rm "$2" ;;
  esac
}
for name in 'a:b' 'c\d'; do
  for op in stat cat mv rm; do
    refused "$op of stored $name" on_stored "$op" "$u/$name"
  done
done
stored=$(stored_keys u%2F)
[ "$stored" = 'u/a:b u/c\d u/plain ' ] && echo "ok   refused moves and removals left the stored names" ||
  fail "u/ holds after the refused moves and removals: $stored"
if err=$(rm -rf "$u" 2>&1); then
  fail "rm -rf u succeeded"
elif [[ "$(tail -1 <<< "$err")" == *"Directory not empty"* ]]; then
  echo "ok   rm -rf of a folder holding them ends Directory not empty"
else
  fail "rm -rf u: $err"
fi
stored=$(stored_keys u%2F)
[ "$stored" = 'u/a:b u/c\d ' ] && echo "ok   rm -rf removed only what the file system can name" ||
  fail "u/ holds after rm -rf: $stored"

# The HEAD that would describe "bad/b" always fails (500): the listing answers that failure instead
# of showing the object as the page gave it.
for name in a b c; do
  s3curl -T /dev/null "$s3/flat/bad/$name" > /dev/null || fail "seeding bad/$name"
done
curl -fsS -X POST "http://127.0.0.1:$qoz_port/__emulator/faults" \
  -d '{"operation":"HeadObject","key_regex":"^bad/b$","status":500,"count":-1}' > /dev/null ||
  fail "fault control unreachable"
if ls -f "$(drive_dir G:)/bad" > "$work/bad" 2> "$work/bad.err"; then
  fail "bad/: listed although the HEAD of bad/b fails ($(grep -c -v '^\.\.\?$' "$work/bad") names)"
else
  echo "ok   a folder with an object whose HEAD fails is not listed: $(head -1 "$work/bad.err" | cut -c1-120)"
fi
curl -fsS -X DELETE "http://127.0.0.1:$qoz_port/__emulator/faults" > /dev/null

unmount_drive G: > "$work/unmount.out" 2>&1 || { fail "unmount exited non-zero"; cat "$work/unmount.out"; }
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all listing checks passed"
