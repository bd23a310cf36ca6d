#!/usr/bin/env bash
# Builds the packet parser's libFuzzer target with clang++ and runs it briefly.
# usage: fuzz_packet_parser.sh <source dir> <work dir> [seconds]
set -euo pipefail
backend="$1/backend"
src="$backend/link"
work="$2"
seconds="${3:-15}"
clangxx="$(command -v clang++ || command -v clang++-14)"
mkdir -p "$work/corpus"
"$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" -I"$backend" "$src/packet_fuzz.cpp" "$src/packet.cpp" "$src/identity.cpp" \
  "$src/device_id.cpp" "$backend/common/bounded_json.cpp" "$backend/common/packet_fields.cpp" \
  "$backend/common/utf8.cpp" -o "$work/packet_fuzz"
# Seeds: the shapes peers really send.
printf '%s' '{"id":1,"type":"kdeconnect.pair","body":{"pair":true,"timestamp":1734264000}}' > "$work/corpus/pair"
printf '%s' '{"id":"1","type":"kdeconnect.identity","body":{"deviceId":"0123456789abcdef0123456789abcdef","deviceName":"P","deviceType":"phone","protocolVersion":"8","incomingCapabilities":["kdeconnect.ping"],"outgoingCapabilities":[],"tcpPort":1716}}' > "$work/corpus/identity"
printf '%s' '{"type":"kdeconnect.share.request","body":{"filename":"a"},"payloadSize":-1,"payloadTransferInfo":{"port":1739}}' > "$work/corpus/share"
printf '%s' '{"type":"kdeconnect.notification","body":{"id":"1","time":"9999999999999999999","x":[[[[[[[[1]]]]]]]]}}' > "$work/corpus/numbers"
cd "$work"
./packet_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=5 -print_final_stats=1 corpus
