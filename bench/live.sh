#!/usr/bin/env bash
# The live-count benchmarks in one run, one after the other, each with its own private Dovecot in
# a network namespace of its own: push latency (bench/push.sh), STATUS of 50 mailboxes against
# curl (bench/status.sh) and one count against curl and imaplib (bench/peers.sh). The long idle
# run is apart (bench/idle.sh), since it takes an hour.
#
#   cmake -S . -B build-bench -DID_BUILD_BENCH=ON -DID_BUILD_TESTS=OFF -DID_BUILD_APP=OFF
#   cmake --build build-bench --target inbox-count bench_count_once
#   bench/live.sh [BUILD_DIR] [ROUNDS]   (as root; defaults build and 20: deliveries per push row,
#                                          STATUS rounds and count runs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-20}
echo "== push latency: bench/push.sh $build $rounds 2"
"$here/push.sh" "$build" "$rounds" 2
echo
echo "== 50 mailboxes: bench/status.sh $build $rounds"
"$here/status.sh" "$build" "$rounds"
echo
echo "== one count: bench/peers.sh $build $rounds"
"$here/peers.sh" "$build" "$rounds"
