#!/usr/bin/env bash
# Cost of one provider call through twboot's transport compared with plain curl posting the
# same CIM-XML request over one kept-alive connection, in the same run against twsim, over
# HTTP and HTTPS; and the time of a whole `twboot --list`. Not a test: it prints the numbers
# and the ratio (goal: the transport costs at most 1.2 times what curl needs per call).
#   scripts/bench-transport.sh [CALLS]      (default 2000 calls per measurement)
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-2000}
build=build-bench-transport
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target twsim twboot twcim >/dev/null

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The transport's side: opens eth0's dynamic configuration, writes the NVRead request it
# sends for that handle to a file (for curl), then times CALLS reads of 64 bytes.
cat >"$work/bench.cpp" <<'CPP'
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "utils/cim_client.h"
#include "utils/cim_init.h"
#include "utils/cim_nv.h"
#include "utils/curl_aux.h"

int main(int argc, char **argv) {
  const char *url = argv[1], *user = argv[2], *password = argv[3], *request_file = argv[4];
  int calls = atoi(argv[5]);
  twutils_cim_api_init("tarnwick/cimv2", url, user, password);
  twu_device *devs = nullptr;
  if (cim_get_twu_devices(&devs) < 1) return 1;
  nv_context *ctx = nv_open(&devs[0], NV_PART_DYNAMIC_CFG, 0);
  if (ctx == nullptr) return 1;

  // The same document the transport builds for one NVRead on this handle.
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_USERNAME, user);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, password);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  cim_response instances;
  if (enumerate_instances(curl, "tarnwick/cimv2", "TW_NVAPI", 0, &instances) != 0) return 1;
  xmlNodePtr call = nullptr;
  xmlDocPtr doc = xmlReqPrepareMethodCall(0, "tarnwick/cimv2", instances.inst_list, "NVRead", &call);
  addSimpleParamValue(call, "NVContext", "uint32", std::to_string(ctx->ctx).c_str());
  addSimpleParamValue(call, "Length", "uint64", "64");
  addSimpleParamValue(call, "Offset", "sint64", "0");
  int len = 0;
  auto body = cim_serialise_request(doc, &len);
  FILE *f = fopen(request_file, "wb");
  fwrite(body.get(), 1, len, f);
  fclose(f);
  xmlFreeDoc(doc);
  curl_easy_cleanup(curl);
  curl_data_free();

  unsigned char buf[64];
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; i++)
    if (nv_read(ctx, buf, sizeof buf, 0) != 64) return 1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%.1f\n", seconds * 1e6 / calls);
  nv_close(ctx);
  twutils_cim_api_fini();
  return 0;
}
CPP
c++ -std=c++20 -O2 -Ilib -I/usr/include/libxml2 "$work/bench.cpp" -o "$work/bench" \
  "$build/lib/utils/libtwcim.a" "$build/lib/utils/libtwutils.a" -lcurl -lxml2

now() { date +%s.%N; }

for scheme in http https; do
  "$build/sim/twsim" "--$scheme" --listen 127.0.0.1:0 --preset default >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 100); do grep -q 'serving' "$work/out" && break; sleep 0.05; done
  url=$(sed -n 's/^twsim: serving \([^ ]*\).*/\1/p' "$work/out")
  [ -n "$url" ] || { cat "$work/err"; exit 1; }
  echo "== $url"

  start=$(now)
  "$build/app/twboot/twboot" --cimurl "$url" --cimuser admin --cimpassword twsim --list >/dev/null
  awk -v a="$start" -v b="$(now)" 'BEGIN { printf "twboot --list: %.1f ms\n", (b - a) * 1000 }'

  ours=$("$work/bench" "$url" admin twsim "$work/request.xml" "$calls")

  # curl: the same request CALLS times in one invocation, so the connection is reused.
  : >"$work/curl.cfg"
  for _ in $(seq "$calls"); do echo "url = \"$url\"" >>"$work/curl.cfg"; done
  start=$(now)
  curl --silent --insecure --user admin:twsim --data-binary @"$work/request.xml" \
    -H 'Content-Type: application/xml; charset="utf-8"' -H 'CIMOperation: MethodCall' \
    -H 'CIMMethod: NVRead' -H 'CIMObject: root/tarnwick' -H 'Expect:' \
    --config "$work/curl.cfg" >/dev/null
  awk -v a="$start" -v b="$(now)" -v n="$calls" -v ours="$ours" 'BEGIN {
    theirs = (b - a) * 1e6 / n
    printf "per NVRead call: transport %.1f us, curl %.1f us, ratio %.2f (goal <= 1.2)\n", ours, theirs, ours / theirs
  }'
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
done
