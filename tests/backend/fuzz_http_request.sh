#!/usr/bin/env bash
# Builds the HTTP request reader's libFuzzer target with clang++ and runs it briefly.
# usage: fuzz_http_request.sh <source dir> <work dir> [seconds]
set -euo pipefail
src="$1/backend"
seeds="$1/tests/backend/http_request_corpus"
work="$2"
seconds="${3:-15}"
clangxx="$(command -v clang++ || command -v clang++-14)"
mkdir -p "$work/corpus"
"$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DBOOST_BEAST_USE_STD_STRING_VIEW -I"$src" \
  "$src/http/request_fuzz.cpp" "$src/http/request_head.cpp" "$src/http/access.cpp" \
  "$src/http/router.cpp" "$src/common/bounded_json.cpp" \
  -o "$work/request_fuzz"
# A trailer field just over what one header field can hold: read, it made the parser throw.
{
  printf 'POST /pairing/approve HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: '
  head -c 65600 /dev/zero | tr '\0' a
  printf '\r\n\r\n'
} > "$work/corpus/long_trailer"
cd "$work"
# New finds go to the work corpus; the seeds in the tree stay as they are.
./request_fuzz -max_total_time="$seconds" -max_len=70000 -timeout=5 -rss_limit_mb=1024 \
  -print_final_stats=1 corpus "$seeds"
