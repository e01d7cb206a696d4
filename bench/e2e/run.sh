#!/usr/bin/env bash
# End-to-end benchmarks of the release `client` against peers started in the
# same run, all on 127.0.0.1. One line per figure: ours, the peers', ratio.
#
#   bench/e2e/run.sh            (builds the release binaries first)
#   SECONDS_PER_RUN=10 CONNS=10000 bench/e2e/run.sh
#   SECTIONS=tls bench/e2e/run.sh   (only the TLS figures; default "base,tls,vless,trojan,vmess,shadowsocks,ws,grpc")
#
# Needs iperf3, haproxy, dante-server (danted), microsocks, python3, for the
# TLS figures stunnel4 and openssl, for the Trojan figures trojan, and for
# the VMess and Shadowsocks figures shadowsocks-libev (the peer AEAD proxy).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
RUN_SECONDS=${SECONDS_PER_RUN:-5}
CONNS=${CONNS:-10000}
CONCURRENCY=${CONCURRENCY:-64}
SECTIONS=${SECTIONS:-base,tls,vless,trojan,vmess,shadowsocks,ws,grpc}
want() { [[ ",$SECTIONS," == *",$1,"* ]]; }

cmake --preset release >/dev/null
cmake --build --preset release --target client zirn_loadgen >/dev/null
CLIENT=$ROOT/build/release/src/client
LOADGEN=$ROOT/build/release/bench/zirn_loadgen

for tool in iperf3 haproxy danted microsocks python3 stunnel4 openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install iperf3 haproxy dante-server microsocks)"; exit 1; }
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
FD_LIMIT=$(ulimit -n)
# Every proxied connection holds two descriptors in the proxy; where the
# limit cannot be raised, hold as many as it allows and say so.
MAX_CONNS=$(((FD_LIMIT - 200) / 2))
if ((CONNS > MAX_CONNS)); then
  echo "note: descriptor limit $FD_LIMIT allows $MAX_CONNS proxied connections, not $CONNS" >&2
  CONNS=$MAX_CONNS
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on $1" >&2; return 1
}
bg() { "$@" >"$WORK/$(basename "$1").$RANDOM.log" 2>&1 & PIDS+=($!); }
ratio() { python3 -c "a,b=float('$1'),float('$2'); print(f'{a/b:.2f}' if b else 'n/a')"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

API=$(free_port)
bg "$CLIENT" --port "$API" --logLevel none --accessLog none
CLIENT_PID=${PIDS[-1]}
wait_port "$API"
post() {
  local out
  out=$(curl -s -X POST -H 'Content-Type: application/json' --data "$2" "http://127.0.0.1:$API$1")
  [[ $out == '{"code":0,"msg":"OK"}' ]] || { echo "install failed: $out" >&2; exit 1; }
}
# A tunnel inbound on PORT to 127.0.0.1:TARGET through the direct outbound,
# with optional stream settings (JSON) on the inbound.
install_tunnel() {
  local tag=$1 port=$2 target=$3 stream=${4:-}
  post /start "{\"inboundConfig\":{\"tag\":\"$tag-in\",\"listen\":\"127.0.0.1\",\"port\":$port,\"protocol\":\"tunnel\",
    \"settings\":{\"address\":\"127.0.0.1\",\"port\":$target,\"network\":\"tcp\"}${stream:+,\"streamSettings\":$stream}},
    \"outboundConfig\":{\"tag\":\"$tag-out\",\"protocol\":\"freedom\"},
    \"routeConfig\":{\"ruleTag\":\"$tag\",\"inboundTag\":[\"$tag-in\"],\"outboundTag\":\"$tag-out\"}}"
}

# The part every haproxy configuration here shares.
haproxy_head() {
  cat <<CFG
global
  maxconn $MAX_CONNS
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
CFG
}

iperf_gbps() {
  iperf3 -c 127.0.0.1 -p "$1" -t "$RUN_SECONDS" -J | python3 -c \
    'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9, 2))'
}
IPERF=$(free_port)
bg iperf3 -s -p "$IPERF"

if want base; then
# --- relay throughput: iperf3 direct, through haproxy, through a tunnel ---------
HAPROXY_TP=$(free_port); TUNNEL=$(free_port)
{ haproxy_head; cat <<CFG; } >"$WORK/haproxy.cfg"
listen tp
  bind 127.0.0.1:$HAPROXY_TP
  server s 127.0.0.1:$IPERF
CFG
install_tunnel tp "$TUNNEL" "$IPERF"
wait_port "$IPERF"; wait_port "$TUNNEL"
TP_DIRECT=$(iperf_gbps "$IPERF")
bg haproxy -f "$WORK/haproxy.cfg" -db
wait_port "$HAPROXY_TP"
TP_HAPROXY=$(iperf_gbps "$HAPROXY_TP")
TP_OURS=$(iperf_gbps "$TUNNEL")
# The same relay copying through buffers: a second agent with splicing off.
API2=$(free_port); TUNNEL2=$(free_port)
bg env zirn.buf.splice=disable "$CLIENT" --port "$API2" --logLevel none --accessLog none
wait_port "$API2"
API_SAVED=$API; API=$API2
install_tunnel tp "$TUNNEL2" "$IPERF"
API=$API_SAVED
wait_port "$TUNNEL2"
TP_BUFFERS=$(iperf_gbps "$TUNNEL2")
kill "${PIDS[-1]}" 2>/dev/null || true
echo "relay throughput (Gbit/s): ours with splice $TP_OURS, ours through buffers $TP_BUFFERS, haproxy $TP_HAPROXY, direct $TP_DIRECT; splice/haproxy $(ratio "$TP_OURS" "$TP_HAPROXY") (target >= 1.5), buffers/haproxy $(ratio "$TP_BUFFERS" "$TP_HAPROXY") (target >= 1.1)"

# --- connection rate: SOCKS 5 CONNECT + one request, N at once ------------------
ORIGIN=$(free_port); SOCKS=$(free_port); DANTE=$(free_port); MICRO=$(free_port)
bg "$LOADGEN" serve http "$ORIGIN"
post /start "{\"inboundConfig\":{\"tag\":\"socks-in\",\"listen\":\"127.0.0.1\",\"port\":$SOCKS,\"protocol\":\"socks\",
  \"settings\":{\"auth\":\"noauth\",\"udp\":false}},
  \"outboundConfig\":{\"tag\":\"socks-out\",\"protocol\":\"freedom\"},
  \"routeConfig\":{\"ruleTag\":\"socks\",\"inboundTag\":[\"socks-in\"],\"outboundTag\":\"socks-out\"}}"
cat >"$WORK/danted.conf" <<CFG
logoutput: /dev/null
internal: 127.0.0.1 port = $DANTE
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
CFG
bg danted -f "$WORK/danted.conf" -N 2
# It prints a line per connection (Debian's build has no -q to stop it).
microsocks -i 127.0.0.1 -p "$MICRO" >/dev/null 2>&1 &
PIDS+=($!)
wait_port "$ORIGIN"; wait_port "$SOCKS"; wait_port "$DANTE"; wait_port "$MICRO"
rate() { "$LOADGEN" rate --socks "127.0.0.1:$1" --target "127.0.0.1:$ORIGIN" --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS" | awk '{print $2}'; }
R_OURS=$(rate "$SOCKS"); R_DANTE=$(rate "$DANTE"); R_MICRO=$(rate "$MICRO")
# The same load straight to the origin: the ceiling the machine allows.
R_DIRECT=$("$LOADGEN" rate --target "127.0.0.1:$ORIGIN" --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS" | awk '{print $2}')
echo "connection rate (SOCKS 5 CONNECT + request, $CONCURRENCY at once, conn/s): ours $R_OURS, dante $R_DANTE, microsocks $R_MICRO, no proxy $R_DIRECT; ours/microsocks $(ratio "$R_OURS" "$R_MICRO") (target >= 1.2), ours/dante $(ratio "$R_OURS" "$R_DANTE") (target >= 1.5)"

# --- memory per idle proxied connection -------------------------------------------
IDLE=$(free_port)
bg "$LOADGEN" serve idle "$IDLE"
wait_port "$IDLE"
sleep 1
RSS_BEFORE=$(rss_kib "$CLIENT_PID")
mkfifo "$WORK/hold"
"$LOADGEN" hold --socks "127.0.0.1:$SOCKS" --target "127.0.0.1:$IDLE" --count "$CONNS" <"$WORK/hold" >"$WORK/hold.out" 2>&1 &
HOLD_PID=$!
exec 9>"$WORK/hold"
for _ in $(seq 600); do grep -q held "$WORK/hold.out" && break; sleep 0.1; done
sleep 1
RSS_AFTER=$(rss_kib "$CLIENT_PID")
HELD=$(awk '/held/ {print $2}' "$WORK/hold.out")
exec 9>&-
wait "$HOLD_PID" || true
PER_CONN=$(python3 -c "print(round(($RSS_AFTER-$RSS_BEFORE)/max(1,${HELD:-0}), 2))")
echo "memory per idle proxied connection (KiB): ours $PER_CONN over ${HELD:-0} connections (resident $RSS_BEFORE -> $RSS_AFTER KiB) (target <= 12)"

# --- added latency: request/response ping-pong --------------------------------------
ECHO=$(free_port); HAPROXY_LAT=$(free_port)
bg "$LOADGEN" serve echo "$ECHO"
{ haproxy_head; cat <<CFG; } >"$WORK/haproxy-lat.cfg"
listen lat
  bind 127.0.0.1:$HAPROXY_LAT
  server s 127.0.0.1:$ECHO
CFG
bg haproxy -f "$WORK/haproxy-lat.cfg" -db
wait_port "$ECHO"; wait_port "$HAPROXY_LAT"
pp() { "$LOADGEN" pingpong "$@" --count 20000 | awk '{print $3}'; }
L_DIRECT=$(pp --target "127.0.0.1:$ECHO")
L_HAPROXY=$(pp --target "127.0.0.1:$HAPROXY_LAT")
L_OURS=$(pp --socks "127.0.0.1:$SOCKS" --target "127.0.0.1:$ECHO")
echo "round-trip latency (median us): ours (SOCKS -> direct) $L_OURS, haproxy $L_HAPROXY, direct $L_DIRECT; added ours $(python3 -c "print(round($L_OURS-$L_DIRECT,1))") vs haproxy $(python3 -c "print(round($L_HAPROXY-$L_DIRECT,1))") (target: ours <= haproxy)"
fi

if want tls; then
# --- TLS termination: a tunnel inbound with TLS -> iperf3, against stunnel4
# and haproxy terminating the same TLS; stunnel4 in client mode in front of
# each, all with TLS 1.3 and AES-128-GCM. --------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.example.com \
  -addext subjectAltName=DNS:bench.example.com -keyout "$WORK/tls.key" -out "$WORK/tls.pem" 2>/dev/null
cat "$WORK/tls.pem" "$WORK/tls.key" >"$WORK/tls-both.pem"
pem_lines() { python3 -c "import json,sys; print(json.dumps([l for l in open(sys.argv[1]).read().splitlines() if l]))" "$1"; }
TLS_CERTS="[{\"certificate\":$(pem_lines "$WORK/tls.pem"),\"key\":$(pem_lines "$WORK/tls.key")}]"
ECHO_TLS=$(free_port)
bg "$LOADGEN" serve echo "$ECHO_TLS"
T_OURS=$(free_port); T_ST=$(free_port); T_HA=$(free_port)
H_OURS=$(free_port); H_ST=$(free_port); H_HA=$(free_port)
TLS_STREAM="{\"security\":\"tls\",\"tlsSettings\":{\"alpn\":[\"http/1.1\"],\"certificates\":$TLS_CERTS}}"
install_tunnel tls-tp "$T_OURS" "$IPERF" "$TLS_STREAM"
install_tunnel tls-hs "$H_OURS" "$ECHO_TLS" "$TLS_STREAM"
cat >"$WORK/stunnel-server.conf" <<CFG
foreground = yes
pid =
[tp]
accept = 127.0.0.1:$T_ST
connect = 127.0.0.1:$IPERF
cert = $WORK/tls.pem
key = $WORK/tls.key
[hs]
accept = 127.0.0.1:$H_ST
connect = 127.0.0.1:$ECHO_TLS
cert = $WORK/tls.pem
key = $WORK/tls.key
CFG
{ haproxy_head; cat <<CFG; } >"$WORK/haproxy-tls.cfg"
listen tp
  bind 127.0.0.1:$T_HA ssl crt $WORK/tls-both.pem
  server s 127.0.0.1:$IPERF
listen hs
  bind 127.0.0.1:$H_HA ssl crt $WORK/tls-both.pem
  server s 127.0.0.1:$ECHO_TLS
CFG
C_OURS=$(free_port); C_ST=$(free_port); C_HA=$(free_port)
{
  echo "foreground = yes"
  echo "pid ="
  for pair in "ours:$C_OURS:$T_OURS" "st:$C_ST:$T_ST" "ha:$C_HA:$T_HA"; do
    IFS=: read -r name local remote <<<"$pair"
    printf '[%s]\nclient = yes\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\nsslVersionMin = TLSv1.3\nciphersuites = TLS_AES_128_GCM_SHA256\n' \
      "$name" "$local" "$remote"
  done
} >"$WORK/stunnel-client.conf"
bg stunnel4 "$WORK/stunnel-server.conf"
bg haproxy -f "$WORK/haproxy-tls.cfg" -db
bg stunnel4 "$WORK/stunnel-client.conf"
for p in "$IPERF" "$ECHO_TLS" "$T_OURS" "$T_ST" "$T_HA" "$H_OURS" "$H_ST" "$H_HA" "$C_OURS" "$C_ST" "$C_HA"; do wait_port "$p"; done
TLS_OURS=$(iperf_gbps "$C_OURS"); TLS_ST=$(iperf_gbps "$C_ST"); TLS_HA=$(iperf_gbps "$C_HA")
TLS_BEST=$(python3 -c "print(max($TLS_ST, $TLS_HA))")
# What one core encrypts with the same cipher at 16 KiB, in Gbit/s.
SPEED=$(openssl speed -evp aes-128-gcm -seconds "$RUN_SECONDS" -bytes 16384 2>/dev/null | awk '/^AES-128-GCM/ {sub("k","",$2); print $2}')
SPEED_GBPS=$(python3 -c "print(round($SPEED*1000*8/1e9, 2))")
echo "TLS relay throughput (Gbit/s, TLS 1.3 AES-128-GCM, stunnel4 client in front): ours $TLS_OURS, stunnel4 $TLS_ST, haproxy $TLS_HA; ours/faster peer $(ratio "$TLS_OURS" "$TLS_BEST") (target >= 1.2), ours/openssl speed one core $SPEED_GBPS = $(ratio "$TLS_OURS" "$SPEED_GBPS") (target >= 0.8)"
hs_rate() {
  openssl s_time -connect "127.0.0.1:$1" -new -time "$RUN_SECONDS" 2>/dev/null |
    awk '/connections in .* real seconds/ {print $1/$4; exit}' | python3 -c 'import sys; print(round(float(sys.stdin.read() or 0), 1))'
}
HS_OURS=$(hs_rate "$H_OURS"); HS_ST=$(hs_rate "$H_ST"); HS_HA=$(hs_rate "$H_HA")
HS_BEST=$(python3 -c "print(max($HS_ST, $HS_HA))")
echo "TLS handshakes per second (openssl s_time -new, one client): ours $HS_OURS, stunnel4 $HS_ST, haproxy $HS_HA; ours/faster peer $(ratio "$HS_OURS" "$HS_BEST") (target >= 1.0)"
fi

if want vless; then
# --- VLESS over TLS, and VLESS with Vision carrying an inner TLS 1.3 stream ---
# Our two ends run in the agent: a tunnel inbound into a VLESS outbound, and
# the VLESS inbound (TLS) going out directly. The peer for the plain case is
# the same two hops made of stunnel4 (client mode into server mode). For
# Vision the inner TLS is a stunnel4 pair around the path, and the figure
# to compare with is the same pair around a plain TCP tunnel of ours: once
# Vision has switched, the outer encryption is gone.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.example.com \
  -addext subjectAltName=DNS:bench.example.com -keyout "$WORK/vless.key" -out "$WORK/vless.pem" 2>/dev/null
pem_lines() { python3 -c "import json,sys; print(json.dumps([l for l in open(sys.argv[1]).read().splitlines() if l]))" "$1"; }
V_CERT=$(pem_lines "$WORK/vless.pem"); V_KEY=$(pem_lines "$WORK/vless.key")
V_ID=5783a3e7-e373-51cd-8642-c83782b807c5
# install_vless NAME FLOW TARGET: a VLESS server and a client tunnel to
# TARGET through it; prints the tunnel's port.
install_vless() {
  local name=$1 flow=$2 target=$3 server tunnel
  server=$(free_port); tunnel=$(free_port)
  post /start "{\"inboundConfig\":{\"tag\":\"$name-vin\",\"listen\":\"127.0.0.1\",\"port\":$server,\"protocol\":\"vless\",
    \"settings\":{\"decryption\":\"none\",\"clients\":[{\"id\":\"$V_ID\",\"flow\":\"$flow\"}]},
    \"streamSettings\":{\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificate\":$V_CERT,\"key\":$V_KEY}]}}},
    \"outboundConfig\":{\"tag\":\"$name-direct\",\"protocol\":\"freedom\"},
    \"routeConfig\":{\"ruleTag\":\"$name-s\",\"inboundTag\":[\"$name-vin\"],\"outboundTag\":\"$name-direct\"}}"
  post /start "{\"inboundConfig\":{\"tag\":\"$name-tin\",\"listen\":\"127.0.0.1\",\"port\":$tunnel,\"protocol\":\"tunnel\",
    \"settings\":{\"address\":\"127.0.0.1\",\"port\":$target,\"network\":\"tcp\"}},
    \"outboundConfig\":{\"tag\":\"$name-vout\",\"protocol\":\"vless\",\"settings\":{\"address\":\"127.0.0.1\",\"port\":$server,
      \"id\":\"$V_ID\",\"flow\":\"$flow\",\"encryption\":\"none\"},
      \"streamSettings\":{\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"bench.example.com\",\"disableSystemRoot\":true,
        \"certificates\":[{\"usage\":\"verify\",\"certificate\":$V_CERT}]}}},
    \"routeConfig\":{\"ruleTag\":\"$name-c\",\"inboundTag\":[\"$name-tin\"],\"outboundTag\":\"$name-vout\"}}"
  wait_port "$server" >&2; wait_port "$tunnel" >&2
  echo "$tunnel"
}
V_ORIGIN=$(free_port)
bg "$LOADGEN" serve http "$V_ORIGIN"
wait_port "$IPERF"; wait_port "$V_ORIGIN"

# Plain VLESS over TLS against two stunnel4 hops, for iperf3 and for the
# connection rate to an HTTP origin; both with the suite our client
# prefers (AES-128-GCM), stunnel4's default being AES-256-GCM.
V_TP=$(install_vless vtp "" "$IPERF")
V_RT=$(install_vless vrt "" "$V_ORIGIN")
S_TP_C=$(free_port); S_TP_S=$(free_port); S_RT_C=$(free_port); S_RT_S=$(free_port)
cat >"$WORK/stunnel-vs.conf" <<CFG
foreground = yes
pid =
[tp]
accept = 127.0.0.1:$S_TP_S
connect = 127.0.0.1:$IPERF
cert = $WORK/vless.pem
key = $WORK/vless.key
[rt]
accept = 127.0.0.1:$S_RT_S
connect = 127.0.0.1:$V_ORIGIN
cert = $WORK/vless.pem
key = $WORK/vless.key
CFG
cat >"$WORK/stunnel-vc.conf" <<CFG
foreground = yes
pid =
[tp]
client = yes
accept = 127.0.0.1:$S_TP_C
connect = 127.0.0.1:$S_TP_S
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
[rt]
client = yes
accept = 127.0.0.1:$S_RT_C
connect = 127.0.0.1:$S_RT_S
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
CFG
bg stunnel4 "$WORK/stunnel-vs.conf"
bg stunnel4 "$WORK/stunnel-vc.conf"
for p in "$S_TP_C" "$S_TP_S" "$S_RT_C" "$S_RT_S"; do wait_port "$p"; done
VT_OURS=$(iperf_gbps "$V_TP"); VT_ST=$(iperf_gbps "$S_TP_C")
vrate() { "$LOADGEN" rate --target "127.0.0.1:$1" --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS" | awk '{print $2}'; }
VR_OURS=$(vrate "$V_RT"); VR_ST=$(vrate "$S_RT_C")
echo "VLESS over TLS (two hops, TLS 1.3): throughput (Gbit/s) ours $VT_OURS, stunnel4 pair $VT_ST, ours/stunnel4 $(ratio "$VT_OURS" "$VT_ST") (target >= 1.0); connection rate (conn/s, $CONCURRENCY at once) ours $VR_OURS, stunnel4 pair $VR_ST, ours/stunnel4 $(ratio "$VR_OURS" "$VR_ST")"

# Vision: inner TLS 1.3 by a stunnel4 pair, through Vision or through a
# plain tunnel of ours.
VI_S=$(free_port); VI_C_VISION=$(free_port); VI_C_PLAIN=$(free_port)
V_VISION=$(install_vless vvis "qiro-hovn-vision" "$VI_S")
V_PLAIN=$(free_port)
install_tunnel vplain "$V_PLAIN" "$VI_S"
wait_port "$V_PLAIN"
cat >"$WORK/stunnel-is.conf" <<CFG
foreground = yes
pid =
[in]
accept = 127.0.0.1:$VI_S
connect = 127.0.0.1:$IPERF
cert = $WORK/vless.pem
key = $WORK/vless.key
CFG
cat >"$WORK/stunnel-ic.conf" <<CFG
foreground = yes
pid =
[vision]
client = yes
accept = 127.0.0.1:$VI_C_VISION
connect = 127.0.0.1:$V_VISION
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
[plain]
client = yes
accept = 127.0.0.1:$VI_C_PLAIN
connect = 127.0.0.1:$V_PLAIN
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
CFG
bg stunnel4 "$WORK/stunnel-is.conf"
bg stunnel4 "$WORK/stunnel-ic.conf"
for p in "$VI_S" "$VI_C_VISION" "$VI_C_PLAIN"; do wait_port "$p"; done
VV_OURS=$(iperf_gbps "$VI_C_VISION"); VV_PLAIN=$(iperf_gbps "$VI_C_PLAIN")
echo "VLESS + Vision (inner TLS 1.3 by stunnel4 on both sides): throughput (Gbit/s) through Vision $VV_OURS, through our plain TCP relay $VV_PLAIN, Vision/plain $(ratio "$VV_OURS" "$VV_PLAIN") (target >= 0.8)"
# Vision's connection rate, the inner traffic plain HTTP (the frames are
# padded until the detector gives up), against the stunnel4 pair.
V_RT_VIS=$(install_vless vvrt "qiro-hovn-vision" "$V_ORIGIN")
VR_VIS=$(vrate "$V_RT_VIS")
echo "VLESS + Vision connection rate (conn/s, $CONCURRENCY at once): ours $VR_VIS, stunnel4 pair $VR_ST, ours/stunnel4 $(ratio "$VR_VIS" "$VR_ST")"
fi

if want trojan; then
# --- Trojan over TLS: our client -> our server -> direct, against trojan's
# forward mode -> trojan's server, both TLS 1.3 with AES-128-GCM. The
# connection rate is measured twice: every connection a full handshake
# (both sides' default here: ours keeps no sessions unless asked), and with
# session resumption on both sides (trojan's default). ------------------
command -v trojan >/dev/null || { echo "missing trojan (apt-get install trojan)"; exit 1; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.example.com \
  -addext subjectAltName=DNS:bench.example.com -keyout "$WORK/trojan.key" -out "$WORK/trojan.pem" 2>/dev/null
pem_lines() { python3 -c "import json,sys; print(json.dumps([l for l in open(sys.argv[1]).read().splitlines() if l]))" "$1"; }
TJ_CERT=$(pem_lines "$WORK/trojan.pem"); TJ_KEY=$(pem_lines "$WORK/trojan.key")
TJ_PASS="bench trojan password"
# install_trojan NAME TARGET RESUME: a Trojan server and a client tunnel to
# TARGET through it, with session resumption on both TLS ends when RESUME
# is true; prints the tunnel's port.
install_trojan() {
  local name=$1 target=$2 resume=$3 server tunnel
  server=$(free_port); tunnel=$(free_port)
  post /start "{\"inboundConfig\":{\"tag\":\"$name-tjin\",\"listen\":\"127.0.0.1\",\"port\":$server,\"protocol\":\"trojan\",
    \"settings\":{\"clients\":[{\"password\":\"$TJ_PASS\"}]},
    \"streamSettings\":{\"security\":\"tls\",\"tlsSettings\":{\"enableSessionResumption\":$resume,
      \"certificates\":[{\"certificate\":$TJ_CERT,\"key\":$TJ_KEY}]}}},
    \"outboundConfig\":{\"tag\":\"$name-direct\",\"protocol\":\"freedom\"},
    \"routeConfig\":{\"ruleTag\":\"$name-s\",\"inboundTag\":[\"$name-tjin\"],\"outboundTag\":\"$name-direct\"}}"
  post /start "{\"inboundConfig\":{\"tag\":\"$name-tin\",\"listen\":\"127.0.0.1\",\"port\":$tunnel,\"protocol\":\"tunnel\",
    \"settings\":{\"address\":\"127.0.0.1\",\"port\":$target,\"network\":\"tcp\"}},
    \"outboundConfig\":{\"tag\":\"$name-tjout\",\"protocol\":\"trojan\",\"settings\":{\"address\":\"127.0.0.1\",\"port\":$server,
      \"password\":\"$TJ_PASS\"},
      \"streamSettings\":{\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"bench.example.com\",\"disableSystemRoot\":true,
        \"enableSessionResumption\":$resume,\"certificates\":[{\"usage\":\"verify\",\"certificate\":$TJ_CERT}]}}},
    \"routeConfig\":{\"ruleTag\":\"$name-c\",\"inboundTag\":[\"$name-tin\"],\"outboundTag\":\"$name-tjout\"}}"
  wait_port "$server" >&2; wait_port "$tunnel" >&2
  echo "$tunnel"
}
TJ_ORIGIN=$(free_port)
bg "$LOADGEN" serve http "$TJ_ORIGIN"
wait_port "$IPERF"; wait_port "$TJ_ORIGIN"
TJ_TP=$(install_trojan tjtp "$IPERF" false)
TJ_RT=$(install_trojan tjrt "$TJ_ORIGIN" false)
TJ_RT_RESUME=$(install_trojan tjrr "$TJ_ORIGIN" true)

# The peer: one trojan server (its fallback the HTTP origin; it keeps
# sessions) and a trojan forward-mode client per target and handshake kind.
TJ_S=$(free_port); TJ_C_TP=$(free_port); TJ_C_RT=$(free_port); TJ_C_RR=$(free_port)
cat >"$WORK/trojan-server.json" <<CFG
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $TJ_S,
 "remote_addr": "127.0.0.1", "remote_port": $TJ_ORIGIN, "password": ["$TJ_PASS"], "log_level": 5,
 "ssl": {"cert": "$WORK/trojan.pem", "key": "$WORK/trojan.key", "alpn": ["http/1.1"], "reuse_session": true}}
CFG
# trojan_forward LOCAL TARGET REUSE
trojan_forward() {
  cat <<CFG
{"run_type": "forward", "local_addr": "127.0.0.1", "local_port": $1, "remote_addr": "127.0.0.1", "remote_port": $TJ_S,
 "target_addr": "127.0.0.1", "target_port": $2, "password": ["$TJ_PASS"], "log_level": 5,
 "ssl": {"verify": true, "verify_hostname": true, "cert": "$WORK/trojan.pem", "sni": "bench.example.com",
         "cipher_tls13": "TLS_AES_128_GCM_SHA256", "alpn": ["http/1.1"], "reuse_session": $3, "session_ticket": false}}
CFG
}
trojan_forward "$TJ_C_TP" "$IPERF" false >"$WORK/trojan-tp.json"
trojan_forward "$TJ_C_RT" "$TJ_ORIGIN" false >"$WORK/trojan-rt.json"
trojan_forward "$TJ_C_RR" "$TJ_ORIGIN" true >"$WORK/trojan-rr.json"
bg trojan -c "$WORK/trojan-server.json"
bg trojan -c "$WORK/trojan-tp.json"
bg trojan -c "$WORK/trojan-rt.json"
bg trojan -c "$WORK/trojan-rr.json"
for p in "$TJ_S" "$TJ_C_TP" "$TJ_C_RT" "$TJ_C_RR"; do wait_port "$p"; done
TT_OURS=$(iperf_gbps "$TJ_TP"); TT_PEER=$(iperf_gbps "$TJ_C_TP")
trate() { "$LOADGEN" rate --target "127.0.0.1:$1" --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS" | awk '{print $2}'; }
TR_OURS=$(trate "$TJ_RT"); TR_PEER=$(trate "$TJ_C_RT")
TRR_OURS=$(trate "$TJ_RT_RESUME"); TRR_PEER=$(trate "$TJ_C_RR")
echo "Trojan over TLS (client -> server -> direct, TLS 1.3 AES-128-GCM): throughput (Gbit/s) ours $TT_OURS, trojan $TT_PEER, ours/trojan $(ratio "$TT_OURS" "$TT_PEER") (target >= 1.2); connection rate (conn/s, $CONCURRENCY at once) full handshakes ours $TR_OURS, trojan $TR_PEER, ours/trojan $(ratio "$TR_OURS" "$TR_PEER") (target >= 1.2); resumed sessions ours $TRR_OURS, trojan $TRR_PEER, ours/trojan $(ratio "$TRR_OURS" "$TRR_PEER")"
fi

if want vmess; then
# --- VMess: our client -> our server -> direct, for AES-128-GCM and
# ChaCha20-Poly1305, against the nearest independent AEAD proxy: the same
# two hops made of shadowsocks-libev (ss-tunnel -> ss-server) with the same
# cipher. Both over plain TCP. ----------------------------------------------
for tool in ss-server ss-tunnel; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install shadowsocks-libev)"; exit 1; }
done
VM_ID=9d0f3a2c-5b1e-4c6f-8e2a-1b7c3d4e5f60
SS_PASS="bench shadowsocks password"
# install_vmess NAME SECURITY TARGET: a VMess server and a client tunnel to
# TARGET through it; prints the tunnel's port.
install_vmess() {
  local name=$1 security=$2 target=$3 server tunnel
  server=$(free_port); tunnel=$(free_port)
  post /start "{\"inboundConfig\":{\"tag\":\"$name-vmin\",\"listen\":\"127.0.0.1\",\"port\":$server,\"protocol\":\"vmess\",
    \"settings\":{\"clients\":[{\"id\":\"$VM_ID\"}]}},
    \"outboundConfig\":{\"tag\":\"$name-direct\",\"protocol\":\"freedom\"},
    \"routeConfig\":{\"ruleTag\":\"$name-s\",\"inboundTag\":[\"$name-vmin\"],\"outboundTag\":\"$name-direct\"}}"
  post /start "{\"inboundConfig\":{\"tag\":\"$name-tin\",\"listen\":\"127.0.0.1\",\"port\":$tunnel,\"protocol\":\"tunnel\",
    \"settings\":{\"address\":\"127.0.0.1\",\"port\":$target,\"network\":\"tcp\"}},
    \"outboundConfig\":{\"tag\":\"$name-vmout\",\"protocol\":\"vmess\",\"settings\":{\"address\":\"127.0.0.1\",\"port\":$server,
      \"id\":\"$VM_ID\",\"security\":\"$security\"}},
    \"routeConfig\":{\"ruleTag\":\"$name-c\",\"inboundTag\":[\"$name-tin\"],\"outboundTag\":\"$name-vmout\"}}"
  wait_port "$server" >&2; wait_port "$tunnel" >&2
  echo "$tunnel"
}
# ss_pair CIPHER TARGET TUNNEL: ss-server and an ss-tunnel on port TUNNEL
# to TARGET through it. Not called in a command substitution: the
# processes must be this shell's, for the clean-up to stop them.
ss_pair() {
  local cipher=$1 target=$2 tunnel=$3 server
  server=$(free_port)
  bg ss-server -s 127.0.0.1 -p "$server" -k "$SS_PASS" -m "$cipher"
  bg ss-tunnel -s 127.0.0.1 -p "$server" -l "$tunnel" -b 127.0.0.1 -k "$SS_PASS" -m "$cipher" -L "127.0.0.1:$target"
  wait_port "$server"; wait_port "$tunnel"
}
VM_ORIGIN=$(free_port)
bg "$LOADGEN" serve http "$VM_ORIGIN"
wait_port "$IPERF"; wait_port "$VM_ORIGIN"
# A VMess connection ends after 65,536 chunks each way, before its nonces
# would repeat (300 to 500 MiB): the transfer is a fixed 200 MiB, not a time.
vm_iperf() {
  iperf3 -c 127.0.0.1 -p "$1" -n 200M -J | python3 -c \
    'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9, 2))'
}
vmrate() { "$LOADGEN" rate --target "127.0.0.1:$1" --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS" | awk '{print $2}'; }
for pair in "aes-128-gcm aes-128-gcm" "chacha20-poly1305 chacha20-ietf-poly1305"; do
  set -- $pair
  VM_TP=$(install_vmess "vm-$1-tp" "$1" "$IPERF"); SS_TP=$(free_port); ss_pair "$2" "$IPERF" "$SS_TP"
  VM_RT=$(install_vmess "vm-$1-rt" "$1" "$VM_ORIGIN"); SS_RT=$(free_port); ss_pair "$2" "$VM_ORIGIN" "$SS_RT"
  VMT_OURS=$(vm_iperf "$VM_TP"); VMT_SS=$(vm_iperf "$SS_TP")
  VMR_OURS=$(vmrate "$VM_RT"); VMR_SS=$(vmrate "$SS_RT")
  echo "VMess $1 (client -> server -> direct): throughput (Gbit/s) ours $VMT_OURS, shadowsocks-libev $2 $VMT_SS, ours/ss $(ratio "$VMT_OURS" "$VMT_SS") (target >= 1.0); connection rate (conn/s, $CONCURRENCY at once) ours $VMR_OURS, shadowsocks-libev $VMR_SS, ours/ss $(ratio "$VMR_OURS" "$VMR_SS")"
done
fi

if want shadowsocks; then
# --- Shadowsocks: our client -> our server -> direct against ss-tunnel ->
# ss-server (shadowsocks-libev) with the same cipher, for AES-128-GCM and
# ChaCha20-Poly1305: throughput and connection rate; then UDP datagrams per
# second through both pairs to a UDP echo. Daemons start in this shell (not
# in a command substitution) so that the clean-up knows them all. --------
for tool in ss-server ss-tunnel; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install shadowsocks-libev)"; exit 1; }
done
SSB_PASS="bench shadowsocks password"
# ssb_ours NAME METHOD SERVER TUNNEL TARGET NETWORK: our server on SERVER and
# our client's tunnel (NETWORK "tcp" or "udp") on TUNNEL to TARGET.
ssb_ours() {
  local name=$1 method=$2 server=$3 tunnel=$4 target=$5 net=$6
  post /start "{\"inboundConfig\":{\"tag\":\"$name-sin\",\"listen\":\"127.0.0.1\",\"port\":$server,\"protocol\":\"shadowsocks\",
    \"settings\":{\"method\":\"$method\",\"password\":\"$SSB_PASS\",\"network\":\"tcp,udp\"}},
    \"outboundConfig\":{\"tag\":\"$name-direct\",\"protocol\":\"freedom\"},
    \"routeConfig\":{\"ruleTag\":\"$name-s\",\"inboundTag\":[\"$name-sin\"],\"outboundTag\":\"$name-direct\"}}"
  post /start "{\"inboundConfig\":{\"tag\":\"$name-tin\",\"listen\":\"127.0.0.1\",\"port\":$tunnel,\"protocol\":\"tunnel\",
    \"settings\":{\"address\":\"127.0.0.1\",\"port\":$target,\"network\":\"$net\"}},
    \"outboundConfig\":{\"tag\":\"$name-sout\",\"protocol\":\"shadowsocks\",\"settings\":{\"address\":\"127.0.0.1\",
      \"port\":$server,\"method\":\"$method\",\"password\":\"$SSB_PASS\"}},
    \"routeConfig\":{\"ruleTag\":\"$name-c\",\"inboundTag\":[\"$name-tin\"],\"outboundTag\":\"$name-sout\"}}"
}
# ssb_peer METHOD SERVER TUNNEL TARGET [-U]: ss-server and an ss-tunnel.
ssb_peer() {
  bg ss-server -s 127.0.0.1 -p "$2" -k "$SSB_PASS" -m "$1" -u
  bg ss-tunnel -s 127.0.0.1 -p "$2" -l "$3" -b 127.0.0.1 -k "$SSB_PASS" -m "$1" -L "127.0.0.1:$4" ${5:-}
}
SSB_ORIGIN=$(free_port)
bg "$LOADGEN" serve http "$SSB_ORIGIN"
wait_port "$IPERF"; wait_port "$SSB_ORIGIN"
ssb_rate() { "$LOADGEN" rate --target "127.0.0.1:$1" --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS" | awk '{print $2}'; }
for method in aes-128-gcm chacha20-ietf-poly1305; do
  S1=$(free_port); T1=$(free_port); S2=$(free_port); T2=$(free_port)
  P1=$(free_port); Q1=$(free_port); P2=$(free_port); Q2=$(free_port)
  ssb_ours "ss-$method-tp" "$method" "$S1" "$T1" "$IPERF" tcp
  ssb_ours "ss-$method-rt" "$method" "$S2" "$T2" "$SSB_ORIGIN" tcp
  ssb_peer "$method" "$P1" "$Q1" "$IPERF"
  ssb_peer "$method" "$P2" "$Q2" "$SSB_ORIGIN"
  for p in "$S1" "$T1" "$S2" "$T2" "$P1" "$Q1" "$P2" "$Q2"; do wait_port "$p"; done
  SST_OURS=$(iperf_gbps "$T1"); SST_PEER=$(iperf_gbps "$Q1")
  SSR_OURS=$(ssb_rate "$T2"); SSR_PEER=$(ssb_rate "$Q2")
  echo "Shadowsocks $method (client -> server -> direct): throughput (Gbit/s) ours $SST_OURS, shadowsocks-libev $SST_PEER, ours/libev $(ratio "$SST_OURS" "$SST_PEER") (target >= 1.3); connection rate (conn/s, $CONCURRENCY at once) ours $SSR_OURS, shadowsocks-libev $SSR_PEER, ours/libev $(ratio "$SSR_OURS" "$SSR_PEER") (target >= 1.0)"
done
# UDP: 64-byte datagrams, 32 in flight, through each pair to a UDP echo.
SSB_UECHO=$(free_port)
bg python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    d, a = s.recvfrom(65536); s.sendto(d, a)' "$SSB_UECHO"
udp_pps() {
  python3 - "$1" "$RUN_SECONDS" <<'PY'
import socket, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
to, payload, window = ("127.0.0.1", port), b"x" * 64, 32
for _ in range(40):  # until the path answers
    s.sendto(payload, to)
    try:
        s.recv(2048)
        break
    except socket.timeout:
        pass
got, inflight, end = 0, 0, time.time() + secs
while time.time() < end:
    while inflight < window:
        s.sendto(payload, to)
        inflight += 1
    try:
        s.recv(2048)
        got += 1
        inflight -= 1
    except socket.timeout:
        inflight = 0  # lost: send a fresh window
print(round(got / secs))
PY
}
SU=$(free_port); TU=$(free_port); PU=$(free_port); QU=$(free_port)
ssb_ours ss-udp aes-128-gcm "$SU" "$TU" "$SSB_UECHO" udp
ssb_peer aes-128-gcm "$PU" "$QU" "$SSB_UECHO" -U
wait_port "$SU"; wait_port "$PU"; sleep 0.5
SSU_OURS=$(udp_pps "$TU"); SSU_PEER=$(udp_pps "$QU")
echo "Shadowsocks aes-128-gcm UDP (client -> server -> echo, 64-byte datagrams, 32 in flight): datagrams/s ours $SSU_OURS, shadowsocks-libev $SSU_PEER, ours/libev $(ratio "$SSU_OURS" "$SSU_PEER") (target >= 1.0)"
fi

if want ws; then
# --- WebSocket and HTTP upgrade: our tunnel -> VLESS outbound over the
# transport -> our VLESS inbound on it -> direct, beside the same two hops
# over plain TCP in the same run (no TLS anywhere, so that the figures
# show the transports' own cost). ------------------------------------------
W_ID=5783a3e7-e373-51cd-8642-c83782b807c5
# install_upgrade NAME STREAM TARGET: prints the tunnel's port.
install_upgrade() {
  local name=$1 stream=$2 target=$3 server tunnel
  server=$(free_port); tunnel=$(free_port)
  post /start "{\"inboundConfig\":{\"tag\":\"$name-vin\",\"listen\":\"127.0.0.1\",\"port\":$server,\"protocol\":\"vless\",
    \"settings\":{\"decryption\":\"none\",\"clients\":[{\"id\":\"$W_ID\"}]},\"streamSettings\":$stream},
    \"outboundConfig\":{\"tag\":\"$name-direct\",\"protocol\":\"freedom\"},
    \"routeConfig\":{\"ruleTag\":\"$name-s\",\"inboundTag\":[\"$name-vin\"],\"outboundTag\":\"$name-direct\"}}"
  post /start "{\"inboundConfig\":{\"tag\":\"$name-tin\",\"listen\":\"127.0.0.1\",\"port\":$tunnel,\"protocol\":\"tunnel\",
    \"settings\":{\"address\":\"127.0.0.1\",\"port\":$target,\"network\":\"tcp\"}},
    \"outboundConfig\":{\"tag\":\"$name-vout\",\"protocol\":\"vless\",\"settings\":{\"address\":\"127.0.0.1\",\"port\":$server,
      \"id\":\"$W_ID\",\"encryption\":\"none\"},\"streamSettings\":$stream},
    \"routeConfig\":{\"ruleTag\":\"$name-c\",\"inboundTag\":[\"$name-tin\"],\"outboundTag\":\"$name-vout\"}}"
  wait_port "$server" >&2; wait_port "$tunnel" >&2
  echo "$tunnel"
}
W_ORIGIN=$(free_port)
bg "$LOADGEN" serve http "$W_ORIGIN"
wait_port "$IPERF"; wait_port "$W_ORIGIN"
W_PLAIN='{"network":"tcp"}'
W_WS='{"network":"ws","wsSettings":{"path":"/bench"}}'
W_UP='{"network":"httpupgrade","httpupgradeSettings":{"path":"/bench"}}'
wrate() { "$LOADGEN" rate --target "127.0.0.1:$1" --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS" | awk '{print $2}'; }
WT_PLAIN=$(iperf_gbps "$(install_upgrade wtp "$W_PLAIN" "$IPERF")")
WT_WS=$(iperf_gbps "$(install_upgrade wtw "$W_WS" "$IPERF")")
WT_UP=$(iperf_gbps "$(install_upgrade wtu "$W_UP" "$IPERF")")
WR_PLAIN=$(wrate "$(install_upgrade wrp "$W_PLAIN" "$W_ORIGIN")")
WR_WS=$(wrate "$(install_upgrade wrw "$W_WS" "$W_ORIGIN")")
WR_UP=$(wrate "$(install_upgrade wru "$W_UP" "$W_ORIGIN")")
echo "VLESS over WebSocket / HTTP upgrade / plain TCP (two hops, no TLS): throughput (Gbit/s) ws $WT_WS, httpupgrade $WT_UP, plain $WT_PLAIN, ws/plain $(ratio "$WT_WS" "$WT_PLAIN"), httpupgrade/plain $(ratio "$WT_UP" "$WT_PLAIN") (target >= 0.9)"
echo "VLESS over WebSocket / HTTP upgrade / plain TCP connection rate (conn/s, $CONCURRENCY at once): ws $WR_WS, httpupgrade $WR_UP, plain $WR_PLAIN, ws/plain $(ratio "$WR_WS" "$WR_PLAIN"), httpupgrade/plain $(ratio "$WR_UP" "$WR_PLAIN") (target >= 0.9)"
fi

if want grpc; then
# --- gRPC: our tunnel -> VLESS outbound over gRPC -> our VLESS inbound on
# gRPC -> direct, beside the same two hops over plain TCP, in the clear and
# with TLS on both. Every connection is a stream of the one shared HTTP/2
# connection, so the connection rate includes no handshake. -------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.example.com \
  -addext subjectAltName=DNS:bench.example.com -keyout "$WORK/grpc.key" -out "$WORK/grpc.pem" 2>/dev/null
G_CERT=$(python3 -c "import json,sys; print(json.dumps([l for l in open(sys.argv[1]).read().splitlines() if l]))" "$WORK/grpc.pem")
G_KEY=$(python3 -c "import json,sys; print(json.dumps([l for l in open(sys.argv[1]).read().splitlines() if l]))" "$WORK/grpc.key")
G_ID=6f1c2f4e-8f55-4c1c-9a53-0d7f3a0c2b11
# install_grpc_pair NAME SERVER_STREAM CLIENT_STREAM TARGET: prints the
# tunnel's port.
install_grpc_pair() {
  local name=$1 sstream=$2 cstream=$3 target=$4 server tunnel
  server=$(free_port); tunnel=$(free_port)
  post /start "{\"inboundConfig\":{\"tag\":\"$name-vin\",\"listen\":\"127.0.0.1\",\"port\":$server,\"protocol\":\"vless\",
    \"settings\":{\"decryption\":\"none\",\"clients\":[{\"id\":\"$G_ID\"}]},\"streamSettings\":$sstream},
    \"outboundConfig\":{\"tag\":\"$name-direct\",\"protocol\":\"freedom\"},
    \"routeConfig\":{\"ruleTag\":\"$name-s\",\"inboundTag\":[\"$name-vin\"],\"outboundTag\":\"$name-direct\"}}"
  post /start "{\"inboundConfig\":{\"tag\":\"$name-tin\",\"listen\":\"127.0.0.1\",\"port\":$tunnel,\"protocol\":\"tunnel\",
    \"settings\":{\"address\":\"127.0.0.1\",\"port\":$target,\"network\":\"tcp\"}},
    \"outboundConfig\":{\"tag\":\"$name-vout\",\"protocol\":\"vless\",\"settings\":{\"address\":\"127.0.0.1\",\"port\":$server,
      \"id\":\"$G_ID\",\"encryption\":\"none\"},\"streamSettings\":$cstream},
    \"routeConfig\":{\"ruleTag\":\"$name-c\",\"inboundTag\":[\"$name-tin\"],\"outboundTag\":\"$name-vout\"}}"
  wait_port "$server" >&2; wait_port "$tunnel" >&2
  echo "$tunnel"
}
G_ORIGIN=$(free_port)
bg "$LOADGEN" serve http "$G_ORIGIN"
wait_port "$IPERF"; wait_port "$G_ORIGIN"
G_PLAIN='{"network":"tcp"}'
G_GRPC='{"network":"grpc","grpcSettings":{"serviceName":"bench"}}'
G_TLS_S="\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificate\":$G_CERT,\"key\":$G_KEY}]}"
G_TLS_C="\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"bench.example.com\",\"disableSystemRoot\":true,\"certificates\":[{\"usage\":\"verify\",\"certificate\":$G_CERT}]}"
G_PLAIN_TS="{\"network\":\"tcp\",$G_TLS_S}"; G_PLAIN_TC="{\"network\":\"tcp\",$G_TLS_C}"
G_GRPC_TS="{\"network\":\"grpc\",\"grpcSettings\":{\"serviceName\":\"bench\"},$G_TLS_S}"
G_GRPC_TC="{\"network\":\"grpc\",\"grpcSettings\":{\"serviceName\":\"bench\"},$G_TLS_C}"
grate() { "$LOADGEN" rate --target "127.0.0.1:$1" --concurrency "$CONCURRENCY" --seconds "$RUN_SECONDS" | awk '{print $2}'; }
GT_PLAIN=$(iperf_gbps "$(install_grpc_pair gtp "$G_PLAIN" "$G_PLAIN" "$IPERF")")
GT_GRPC=$(iperf_gbps "$(install_grpc_pair gtg "$G_GRPC" "$G_GRPC" "$IPERF")")
GT_PLAIN_T=$(iperf_gbps "$(install_grpc_pair gtpt "$G_PLAIN_TS" "$G_PLAIN_TC" "$IPERF")")
GT_GRPC_T=$(iperf_gbps "$(install_grpc_pair gtgt "$G_GRPC_TS" "$G_GRPC_TC" "$IPERF")")
GR_PLAIN=$(grate "$(install_grpc_pair grp "$G_PLAIN" "$G_PLAIN" "$G_ORIGIN")")
GR_GRPC=$(grate "$(install_grpc_pair grg "$G_GRPC" "$G_GRPC" "$G_ORIGIN")")
GR_PLAIN_T=$(grate "$(install_grpc_pair grpt "$G_PLAIN_TS" "$G_PLAIN_TC" "$G_ORIGIN")")
GR_GRPC_T=$(grate "$(install_grpc_pair grgt "$G_GRPC_TS" "$G_GRPC_TC" "$G_ORIGIN")")
echo "VLESS over gRPC / plain TCP (two hops): throughput (Gbit/s) clear: grpc $GT_GRPC, plain $GT_PLAIN, grpc/plain $(ratio "$GT_GRPC" "$GT_PLAIN"); TLS: grpc $GT_GRPC_T, plain $GT_PLAIN_T, grpc/plain $(ratio "$GT_GRPC_T" "$GT_PLAIN_T") (target >= 0.7)"
echo "VLESS over gRPC / plain TCP connection rate (conn/s, $CONCURRENCY at once): clear: grpc $GR_GRPC, plain $GR_PLAIN, grpc/plain $(ratio "$GR_GRPC" "$GR_PLAIN"); TLS: grpc $GR_GRPC_T, plain $GR_PLAIN_T, grpc/plain $(ratio "$GR_GRPC_T" "$GR_PLAIN_T")"
fi
