#!/usr/bin/env bash
# CI beside other real-time work: .ci/run of this checkout pinned to some
# cores while a second clone of the same commit runs the ThreadSanitizer and
# the ARM test suites over and over on the other half of the cores (masters
# with their real-time threads, simulated segments, qemu-arm), as on a
# machine shared with other builds and tests. At the end the loop is
# stopped and both are reported: CI's steps and failures, and each round of
# the loop with its failed tests.
#
#   scripts/ci_beside_load.sh [CI_CORES]
#
# CI_CORES: how many cores CI gets (default: half; the loop always has the
# other half). The second clone is build-beside/clone (kept between runs and
# moved to this commit; QEL_LOAD_CLONE puts it elsewhere), the logs go to
# build-beside/.
set -euo pipefail
cd "$(dirname "$0")/.."

# The loop itself, run by the script in a process group of its own.
if [ "${1-}" = --load-loop ]; then
  clone=$2 logs=$3
  for ((round = 1; ; ++round)); do
    for preset in tsan armhf; do
      start=$SECONDS log=$logs/load-$round-$preset.log
      if (cd "$clone" && ctest --preset "$preset" -j 8 >"$log" 2>&1); then
        result=passed
      else
        result="FAILED: $(tr '\n' ' ' <"$clone/build/$preset/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)"
      fi
      printf 'round %d %-5s %4d s, load %s: %s (%s)\n' "$round" "$preset" $((SECONDS - start)) \
        "$(cut -d' ' -f1 /proc/loadavg)" "$(grep -a -m1 -o '[0-9]*% tests passed.*' "$log" || echo '?')" "$result"
    done
  done
fi

# This process's cores: the upper half for the loop, CI's from the lower.
read -r -a cores < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
half=$((${#cores[@]} / 2))
ci_count=${1:-$half}
if ! [[ $ci_count =~ ^[0-9]+$ ]] || [ "$ci_count" -lt 1 ] || [ "$ci_count" -gt "$half" ]; then
  echo "usage: $0 [CI_CORES], at most $half of the ${#cores[@]} cores here" >&2
  exit 2
fi
list() { local IFS=,; echo "$*"; }
ci_cores=$(list "${cores[@]:0:ci_count}")
load_cores=$(list "${cores[@]:half}")
out=$PWD/build-beside
clone=${QEL_LOAD_CLONE:-$out/clone}
mkdir -p "$out"
rm -f "$out"/load-*.log

# The second clone at this commit, built for both suites on its own cores.
bash scripts/setup.sh
commit=$(git rev-parse HEAD)
[ -d "$clone/.git" ] || git clone -q "$PWD" "$clone"
git -C "$clone" fetch -q "$PWD" "$commit"
git -C "$clone" checkout -q --detach "$commit"
echo "==> $(date +%T) building the second clone ($clone) on cores $load_cores"
(cd "$clone" && cmake --preset tsan >/dev/null && cmake --preset armhf >/dev/null &&
  taskset -c "$load_cores" cmake --build --preset tsan -j "${#cores[@]}" --target qel_concurrency_tests &&
  taskset -c "$load_cores" cmake --build --preset armhf -j "${#cores[@]}") >"$out/load-build.log" 2>&1 ||
  { tail -n 30 "$out/load-build.log"; exit 1; }

echo "==> $(date +%T) the loop on cores $load_cores, CI on cores $ci_cores"
setsid taskset -c "$load_cores" bash "$0" --load-loop "$clone" "$out" >"$out/load.log" 2>&1 &
loop=$!
trap 'kill -TERM -- -$loop 2>/dev/null || true; wait $loop 2>/dev/null || true' EXIT
sleep 60  # the loop's tests running before CI starts
start=$SECONDS ci=0
CI=true taskset -c "$ci_cores" bash .ci/run >"$out/ci.log" 2>&1 || ci=$?
ci_time=$((SECONDS - start))
kill -TERM -- -$loop 2>/dev/null || true
wait $loop 2>/dev/null || true
trap - EXIT

echo "== The loop beside CI (cores $load_cores; logs $out/load-*.log)"
cat "$out/load.log"
echo "== .ci/run on cores $ci_cores: exit $ci after $((ci_time / 60)) min $((ci_time % 60)) s ($out/ci.log)"
grep -a -E '% tests passed, ' "$out/ci.log" || true
sed -n '/^== Steps/,$p' "$out/ci.log"
exit "$ci"
