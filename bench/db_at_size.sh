#!/usr/bin/env bash
# The same requests on one lesson L (30 chapters of about 2 KB, 400 readers
# who completed 20 of them) in a small database and in a large one, on the
# real executable: medians of REPS, one request after another, and the ratio
# large / small of each. Then, in the large database, 8 writers completing and
# renaming chapters while lessons are deleted (their 5xx answers counted),
# the catalog of a member against a visitor's per listed lesson, and the
# upgrade of the large database from schema version 6.
#
#   bench/db_at_size.sh [BUILD_DIR]      (a release build, see README)
#
# Small: 13 lessons, 390 chapters, 1,601 subscriptions, 20,010 completions.
# Large: beside those, 3,000 lessons of 30 chapters and 8,000 users with 20
# subscriptions and 100 completions each (90,390 chapters, 161,601
# subscriptions, 820,010 completions), times SCALE.
#
# Environment: SCALE (the large database's extra size, 1), REPS (13, at most
# 20), DELETES (lesson deletes the writers run through, 10), QUICK=1 to try
# the script (SCALE 0.05, REPS 5, DELETES 3).
#
# The large database's rows are built once, by SQL, in a database that has the
# schema of version 6 (from migrations/ of this tree, as a version-6
# executable makes it). A copy of it is what the upgrade starts on; the large
# database timed is a fresh one the executable migrated, the rows copied in.
set -euo pipefail

BUILD=${1:-build-release}
BIN=$BUILD/tamsel
if [[ ${QUICK:-0} == 1 ]]; then
    SCALE=${SCALE:-0.05} REPS=${REPS:-5} DELETES=${DELETES:-3}
fi
SCALE=${SCALE:-1}
REPS=${REPS:-13}
DELETES=${DELETES:-10}

source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }
((REPS <= 20)) || { echo "REPS is at most 20 (L has 20 completed chapters to delete)" >&2; exit 1; }
driver=$ROOT/bench/db_at_size.py
port=$(free_port)
up_wait=600
now() { date +%s.%N; }
since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$(now)"; }

# A fresh data directory the executable migrated, stopped again.
migrated() {
    data_dir=$work/$1
    start_tamsel
    stop_tamsel
}

# Starts the executable over $data_dir and times the requests into $1.
measure() {
    start_tamsel
    python3 "$driver" measure "$port" "$1" "$REPS" "$(sign_in member-1)" "$(sign_in admin-1)"
}

t=$(now)
echo "small database: building"
migrated small
python3 "$driver" fill "$work/small/db/tamsel.sqlite" small "$SCALE"
echo "small database: timing ($(since "$t") s so far)"
t=$(now)
measure "$work/small.json"
stop_tamsel
echo "  timed in $(since "$t") s"

t=$(now)
echo "large database (SCALE=$SCALE): building"
python3 "$driver" build-v6 "$work/v6.sqlite" "$ROOT/migrations"
python3 "$driver" fill "$work/v6.sqlite" large "$SCALE"
fill_s=$(since "$t")
t2=$(now)
migrated large
python3 "$driver" copy "$work/v6.sqlite" "$work/large/db/tamsel.sqlite"
copy_s=$(since "$t2")
build_s=$(since "$t")
echo "  built in $build_s s"
t=$(now)
measure "$work/large.json"
echo "  timed in $(since "$t") s"
t=$(now)
echo "large database: $DELETES lesson deletes under 8 writers"
python3 "$driver" writers "$port" "$work/writers.json" "$DELETES"
stop_tamsel
echo "  done in $(since "$t") s"
rm -rf "$work/large"

echo "large database: upgrade from version 6"
data_dir=$work/upgrade
mkdir -p "$data_dir/db"
cp "$work/v6.sqlite" "$data_dir/db/tamsel.sqlite"
t=$(now)
start_tamsel
upgrade_s=$(since "$t")
stop_tamsel
version=$(sqlite3 "$data_dir/db/tamsel.sqlite" 'SELECT MAX(version_id) FROM goose_db_version WHERE is_applied')

printf '{"upgrade_s": %s, "upgrade_version": %s, "build_s": %s, "fill_s": %s, "copy_s": %s}\n' \
    "$upgrade_s" "$version" "$build_s" "$fill_s" "$copy_s" >"$work/times.json"
python3 "$driver" report "$work/small.json" "$work/large.json" "$work/writers.json" "$work/times.json"
