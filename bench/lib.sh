# Sourced by the case scripts under bench/ (bench/NAME/run): their options,
# the build, the scratch folder, measuring commands, medians, and the lines
# that bench/run gathers into its table.
#
# Options of every case script:
#   --smoke      tiny inputs, one round; targets are not enforced, every
#                command must still run and give the right result
#   --rounds N   rounds of each command (default 5; the median counts)
#   --build DIR  Release build folder (default build)
#   --no-build   the targets are built already (bench/run builds them once)
#
# A case prints what it measures as it goes, then one line per table row:
#   row|CASE|OURS|PEER|RATIO|PEAK_KIB|TARGET|VERDICT
# OURS and PEER are median wall times in seconds ("-" where there is none),
# VERDICT is "ok", "MISS", "info" (nothing to enforce) or "ran" (smoke), and
#   note|TEXT
# for what the table's reader must know about a row.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

smoke=0 rounds=5 build=build build_it=1
while (($#)); do
  case $1 in
    --smoke) smoke=1 ;;
    --rounds) rounds=$2; shift ;;
    --build) build=$2; shift ;;
    --no-build) build_it=0 ;;
    *) echo "usage: $0 [--smoke] [--rounds N] [--build DIR] [--no-build]" >&2; exit 2 ;;
  esac
  shift
done
((smoke)) && rounds=1

# bench_build TARGET...: the targets, in a Release build with the test
# support (the loopback server) and the benchmarks.
bench_build() {
  ((build_it)) || return 0
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDEV_TESTS=ON -DDEV_BENCH=ON >/dev/null
  cmake --build "$build" --target benchtime "$@" >/dev/null
}

# bench_scratch NAME: a fresh folder bench/scratch/NAME in $scratch, removed
# when the script ends.
bench_scratch() {
  scratch=bench/scratch/$1
  rm -rf "$scratch"
  mkdir -p "$scratch"
  trap 'bench_cleanup' EXIT
}
cleanup_hooks=()
bench_cleanup() {
  local hook
  for hook in "${cleanup_hooks[@]}"; do eval "$hook" || true; done
  rm -rf "$scratch"
}

# round_numbers: the rounds of a case, which loops over them as `round`:
# 0, the warm-up, then 1 to $rounds. The warm-up runs every command as the
# counted rounds do and keeps none of its figures, so that no counted round
# pays for the first touch of memory, page cache and files (on a machine just
# booted, every page touched for the first time costs a fault in the host as
# well). Smoke runs have no warm-up.
round=1
round_numbers() { seq $((smoke ? 1 : 0)) "$rounds"; }

# The file of a series' figures; the warm-up's go elsewhere and never count.
times_file() { echo "$scratch/$1.$( ((round == 0)) && echo warmup || echo times)"; }

# measure SERIES [benchtime options] -- COMMAND...: runs the command once and
# adds "WALL CPU PEAK_KIB" to the series; fails when the command fails.
measure() {
  local series=$1 line
  shift
  line=$("$build/bench/measure/benchtime" "$@")
  echo "$line" >> "$(times_file "$series")"
}

# add SERIES WALL CPU PEAK: a measurement made up of others (a sum).
add() { echo "$2 $3 $4" >> "$(times_file "$1")"; }

# last SERIES: the series' last line in this round.
last() { tail -n 1 "$(times_file "$1")"; }

# median SERIES [FIELD]: median of a field (1 wall, 2 cpu, 3 peak) over the rounds.
median() {
  sort -g -k "${2:-1},${2:-1}" "$scratch/$1.times" |
    awk -v f="${2:-1}" '{ v[NR] = $f } END { printf "%.6f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# least SERIES [FIELD]: the least of a field over the rounds.
least() { sort -g -k "${2:-1},${2:-1}" "$scratch/$1.times" | awk -v f="${2:-1}" 'NR == 1 { printf "%.6f", $f }'; }

# peak SERIES: the highest peak resident memory of the series, in KiB.
peak() { awk 'BEGIN { m = 0 } $3 > m { m = $3 } END { print m }' "$scratch/$1.times"; }

# calc EXPRESSION [DECIMALS]: awk arithmetic (two decimals by default).
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

# verdict CONDITION: "ok" or "MISS" by the awk condition; "ran" when smoke.
verdict() {
  if ((smoke)); then
    echo ran
  else
    awk "BEGIN { exit !($1) }" && echo ok || echo MISS
  fi
}

row() { local IFS='|'; echo "row|$*"; }
note() { echo "note|$*"; }

# first ROUND: true when "ours" goes first in this round. The order flips
# every round, so neither side always runs on caches and disks that the other
# has just warmed or filled.
first() { (($1 % 2)); }
