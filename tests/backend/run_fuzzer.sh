#!/usr/bin/env bash
# Builds one libFuzzer target of the backend with clang++ (objects through ccache when there is
# one, so a run after no change only links) and runs it briefly over its seeds in the tree.
# usage: run_fuzzer.sh <source dir> <work dir> <name> <seconds> <seed dir> <backend source>...
# (an argument -l<library> among the sources is a system library to link)
set -euo pipefail
root="$1"
backend="$root/backend"
work="$2/$3"
name="$3"
seconds="$4"
seeds="$5"
shift 5
clangxx="$(command -v clang++ || command -v clang++-14)"
compile=("$clangxx")
if command -v ccache > /dev/null; then compile=(ccache "$clangxx"); fi
flags=(-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -DBOOST_BEAST_USE_STD_STRING_VIEW -I"$backend" -I"$backend/features" -I"$backend/link"
       -I"$root/tests/backend")
mkdir -p "$work/obj" "$work/corpus"
objects=()
libraries=()
for source in "$@"; do
  if [[ "$source" == -l* ]]; then
    libraries+=("$source")
    continue
  fi
  object="$work/obj/${source//\//_}.o"
  objects+=("$object")
  # The entry point needs the fuzzer's coverage; the rest gets it too.
  "${compile[@]}" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$backend/$source" -o "$object" &
  if (( $(jobs -r | wc -l) >= 2 )); then wait -n; fi
done
while (( $(jobs -r | wc -l) > 0 )); do wait -n; done
"$clangxx" "${flags[@]}" -fsanitize=fuzzer "${objects[@]}" ${libraries[@]+"${libraries[@]}"} -o "$work/$name"
cd "$work"
# New finds go to the work corpus; the seeds in the tree stay as they are.
"./$name" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 -print_final_stats=1 \
  corpus "$seeds"
