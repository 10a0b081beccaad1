#!/usr/bin/env bash
# EAP-TLS with real 802.1X software against certificates kept in a store.
#
# Usage: eap_tls_test.sh COMMAND...   (the command that runs credbox, for
#        example qemu-arm -L SYSROOT .../credbox in a cross build)
#
# Certificates are made here with the openssl command line: a root CA, an
# intermediate CA below it that issues the RADIUS server's certificate, and
# client certificates issued by the root (one through a client CA whose
# certificate travels in the client's file). credbox imports the CAs and the
# clients into a fresh store and prints each client's wpa_supplicant block
# (supplicant-config); eapol_test authenticates with that block against
# hostapd's integrated RADIUS/EAP server. One client's key is made by
# credbox request and its certificate comes over CMP (credbox enroll). The server trusts only the root
# and sends only its own certificate, so the peer has to find the
# intermediate in the store's trusted directory through its hash links.
#
# Everything runs in a network namespace of its own with only loopback up:
# hostapd listens on every address. hostapd is bounded in time and stopped
# by its PID. Each case prints one line "eap-tls: CASE: ok ..." or
# "eap-tls: CASE: FAILED ..."; the last line sums them up.
#
# Exit status: 0 all cases as expected; 1 a case went wrong; 77 skipped
# because namespaces, hostapd or eapol_test are missing, except on CI as
# root (CI=true), where that is a failure.
set -uo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 COMMAND... (the command that runs credbox)" >&2
  exit 2
fi

# Each result line also goes to $EAP_TLS_RESULTS when set, so that a run
# that passes can show them (ctest prints a passing test's output only with -V).
results=${EAP_TLS_RESULTS:-/dev/null}
say() {
  echo "$1"
  echo "$1" >> "$results"
}

skip_or_fail() {
  if [[ "${CI:-}" == "true" && $EUID -eq 0 ]]; then
    say "eap-tls: FAILED: this test must run on CI as root, but cannot: $1"
    exit 1
  fi
  say "eap-tls: skipped: $1"
  exit 77
}

for program in openssl hostapd eapol_test wpa_supplicant unshare nsenter ip pgrep python3; do
  command -v "$program" >/dev/null || skip_or_fail "$program is not installed (scripts/install-deps.sh)"
done

if [[ "${EAP_TLS_IN_NAMESPACE:-}" != "1" ]]; then
  : > "$results"
  if ! unshare -n true 2>/dev/null; then
    skip_or_fail "cannot create a network namespace (unshare -n needs CAP_SYS_ADMIN)"
  fi
  EAP_TLS_IN_NAMESPACE=1 exec unshare -n -- "$BASH" "$0" "$@"
fi

# ---------------------------------------------------------------------------
# Inside the namespace

ip link set lo up || skip_or_fail "cannot bring up loopback in the namespace"

tool=("$@")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/eap-tls.XXXXXX")
server_pid=""
authenticator_pid=""
holder_pid=""
cleanup() {
  local pid
  for pid in $authenticator_pid $holder_pid $server_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [[ "${EAP_TLS_KEEP:-}" == "1" ]]; then echo "eap-tls: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
cd "$work" || exit 1
umask 077

passed=0
failed=0
report_ok() { say "eap-tls: $1: ok ($2)"; passed=$((passed + 1)); }
report_failed() {
  say "eap-tls: $1: FAILED ($2)"
  failed=$((failed + 1))
  if [[ -n "${3:-}" && -f "$3" ]]; then
    echo "---- last lines of $3"
    tail -n 25 "$3"
    echo "----"
  fi
}
die() { say "eap-tls: FAILED: $*"; exit 1; }

# The store's directory has a name with a quote, a '#', a space and a
# non-ASCII character, so that every path in a generated configuration
# has to survive the format's quoting.
store="$work/store \"#1 "$'\xc3\xa9'
credbox() { "${tool[@]}" --store "$store" "$@"; }

# ---------------------------------------------------------------------------
# Certificates

ossl() { openssl "$@" 2>>"$work/openssl.log" || die "openssl $1 failed (see below)$(echo; tail -5 "$work/openssl.log")"; }

cat > ext.cnf <<'EOF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:radius.eap.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

# make_key NAME rsa|ec
make_key() {
  if [[ "$2" == ec ]]; then
    ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"
  else
    ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key"
  fi
}
# make_certificate NAME SUBJECT ISSUER EXTENSION [rsa|ec]; ISSUER "self" for a root.
make_certificate() {
  make_key "$1" "${5:-rsa}"
  if [[ "$3" == self ]]; then
    ossl req -x509 -new -key "$1.key" -subj "$2" -days 30 -sha256 -config ext.cnf -extensions "$4" \
      -out "$1.pem"
  else
    ossl req -new -key "$1.key" -subj "$2" -out "$1.csr" -config ext.cnf
    ossl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 30 -sha256 \
      -extfile ext.cnf -extensions "$4" -out "$1.pem"
  fi
}

make_certificate root "/CN=EAP test root CA" self ca
make_certificate intermediate "/CN=EAP test intermediate CA" root ca
make_certificate server "/CN=radius.eap.test" intermediate server
make_certificate client_ca "/CN=EAP test client CA" root ca
make_certificate rogue "/CN=EAP test rogue CA" self ca

make_certificate rsa_client "/CN=rsa client" root client
make_certificate der_client "/CN=der client" root client
make_certificate ec_client "/CN=ec client" root client ec
make_certificate p12_client "/CN=pkcs12 client" root client
make_certificate chain_client "/CN=chain client" client_ca client
make_certificate p12_chain_client "/CN=pkcs12 chain client" client_ca client
make_certificate rogue_client "/CN=rogue client" rogue client
make_certificate bytes_client "/CN=every byte client" root client

# Passwords as files of one line; the first holds a quote, a backslash, a
# '#' and a non-ASCII character (UTF-8), the EC one a byte that is not UTF-8.
printf '%s\n' 'q"uo\te #1 caf'$'\xc3\xa9' > rsa.pass
printf '%s\n' 'der key password' > der.pass
printf '%s\n' 'ec-'$'\xe9''-latin1' > ec.pass
printf '%s\n' 'bundle password' > p12.pass
printf '%s\n' 'chain password' > chain.pass
printf '%s\n' 'rogue password' > rogue.pass
# Every byte but NUL and the line break, ending with one that is not '\r'.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(b for b in range(1, 256) if b != 10) + b"\n")' > bytes.pass

ossl pkcs8 -topk8 -v2 aes-256-cbc -in rsa_client.key -passout file:rsa.pass -out rsa_client.p8.pem
ossl x509 -in der_client.pem -outform DER -out der_client.der
ossl pkey -in der_client.key -outform DER -out der_client.key.der
ossl pkcs8 -topk8 -v2 aes-128-cbc -in ec_client.key -passout file:ec.pass -out ec_client.p8.pem
ossl pkcs12 -export -in p12_client.pem -inkey p12_client.key -certfile root.pem -passout file:p12.pass \
  -out p12_client.p12
cat chain_client.pem client_ca.pem > chain_client.fullchain.pem
# The client's intermediate comes only in its bundle.
ossl pkcs12 -export -in p12_chain_client.pem -inkey p12_chain_client.key -certfile client_ca.pem \
  -passout file:p12.pass -out p12_chain_client.p12
ossl pkcs8 -topk8 -v2 aes-256-cbc -in chain_client.key -passout file:chain.pass -out chain_client.p8.pem
ossl pkcs8 -topk8 -v2 aes-256-cbc -in rogue_client.key -passout file:rogue.pass -out rogue_client.p8.pem
ossl pkcs8 -topk8 -v2 aes-256-cbc -in bytes_client.key -passout file:bytes.pass -out bytes_client.p8.pem

# ---------------------------------------------------------------------------
# The store

add() { credbox "$@" 2>>"$work/credbox.log" || die "credbox $* failed:$(echo; tail -5 "$work/credbox.log")"; }

root_id=$(add add-ca "$work/root.pem")
intermediate_id=$(add add-ca "$work/intermediate.pem")
rsa_id=$(add add-client "$work/rsa_client.pem" "$work/rsa_client.p8.pem" --password-file rsa.pass)
der_id=$(add add-client "$work/der_client.der" "$work/der_client.key.der" --password-file der.pass)
ec_id=$(add add-client "$work/ec_client.pem" "$work/ec_client.p8.pem" --password-file ec.pass)
p12_id=$(add add-client --pkcs12 "$work/p12_client.p12" --password-file p12.pass)
chain_id=$(add add-client "$work/chain_client.fullchain.pem" "$work/chain_client.p8.pem" --password-file chain.pass)
p12_chain_id=$(add add-client --pkcs12 "$work/p12_chain_client.p12" --password-file p12.pass)
bytes_id=$(add add-client "$work/bytes_client.pem" "$work/bytes_client.p8.pem" --password-file bytes.pass)
rogue_id=$(add add-client "$work/rogue_client.pem" "$work/rogue_client.p8.pem" --password-file rogue.pass)
trusted_dir=$(credbox dirs | head -n 1)
[[ -n "$root_id" && -d "$trusted_dir" ]] || die "the store did not give its trusted directory"

# A client whose key credbox made here (request) and whose certificate came
# over CMP (enroll with a shared secret), from openssl cmp's mock server on
# loopback, which answers with the certificate the root issued for the
# request. The server is bounded in time and stopped by its PID.
cmp_request=$(add request --subject "/CN=cmp client" -o "$work/cmp_client.csr")
ossl x509 -req -in cmp_client.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -sha256 \
  -extfile ext.cnf -extensions client -out cmp_client.pem
printf 'cmp enrollment secret\n' > cmp.secret
cmp_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 120 openssl cmp -port "$cmp_port" -srv_ref eap-test -srv_secret file:cmp.secret -rsp_cert cmp_client.pem \
  > cmp-server.log 2>&1 &
cmp_pid=$!
for _ in $(seq 100); do
  grep -q ACCEPT cmp-server.log && break
  kill -0 "$cmp_pid" 2>/dev/null || break
  sleep 0.1
done
cmp_id=$(add enroll --server "http://127.0.0.1:$cmp_port/" --secret cmp.secret --reference eap-test \
  --request "$cmp_request" --timeout 20)
kill "$cmp_pid" 2>/dev/null
wait "$cmp_pid" 2>/dev/null

# credbox refuses a key with the wrong password (it examines the key before
# the store does).
printf 'not the password\n' > wrong.pass
if credbox add-client "$work/rsa_client.pem" "$work/rsa_client.p8.pem" --password-file wrong.pass \
    --allow-duplicate >/dev/null 2>import.log; then
  report_failed "import with a wrong password" "credbox imported it"
elif grep -q 'wrong password' import.log; then
  report_ok "import with a wrong password" "refused: wrong password"
else
  report_failed "import with a wrong password" "refused for another reason" import.log
fi

# ---------------------------------------------------------------------------
# The RADIUS/EAP server

port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
secret="radius-secret-$$"
cat > hostapd.conf <<EOF
driver=none
interface=lo
logger_stdout=-1
logger_stdout_level=0
eap_server=1
eap_user_file=$work/hostapd.eap_user
ca_cert=$work/root.pem
server_cert=$work/server.pem
private_key=$work/server.key
radius_server_clients=$work/hostapd.radius_clients
radius_server_auth_port=$port
EOF
printf '* TLS\n' > hostapd.eap_user
printf '127.0.0.1/32 %s\n' "$secret" > hostapd.radius_clients

# A guard against a server that outlives the test, not a speed limit.
timeout 600 hostapd -dd hostapd.conf > hostapd.log 2>&1 &
server_pid=$!
# Ready once it holds the port.
for _ in $(seq 100); do
  python3 - "$port" <<'EOF' && break
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)  # taken: the server has it
sys.exit(1)
EOF
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$server_pid" 2>/dev/null || { tail -n 20 hostapd.log; die "hostapd did not start"; }

# ---------------------------------------------------------------------------
# Cases

# config NAME ID [supplicant-config options...]: the generated block in NAME.conf.
config() {
  local name=$1 id=$2
  shift 2
  credbox supplicant-config "$id" --identity "$name@eap.test" "$@" > "$name.conf" 2> "$name.config.err" ||
    die "supplicant-config for $name failed:$(echo; cat "$name.config.err")"
}

# authenticate NAME: eapol_test with NAME.conf; its log in NAME.log.
authenticate() {
  local mark
  mark=$(wc -l < hostapd.log)
  echo "$mark" > "$1.mark"
  timeout 120 eapol_test -c "$1.conf" -a 127.0.0.1 -p "$port" -s "$secret" -t 20 -r 0 > "$1.log" 2>&1
}
# The server's log lines since NAME's attempt started.
server_log() { tail -n "+$(($(cat "$1.mark") + 1))" hostapd.log; }

expect_success() {
  local name=$1
  if authenticate "$name" && grep -q '^SUCCESS$' "$name.log"; then
    report_ok "$name" "authenticated"
  else
    report_failed "$name" "authentication failed" "$name.log"
  fi
}

# expect_failure NAME DESCRIPTION WHERE PATTERN: refused, and the log of
# WHERE (peer or server) shows PATTERN (an extended regular expression).
expect_failure() {
  local name=$1 description=$2 where=$3 pattern=$4 found
  if authenticate "$name" || grep -q '^SUCCESS$' "$name.log"; then
    report_failed "$name" "authenticated, but must not" "$name.log"
    return
  fi
  if [[ "$where" == server ]]; then
    found=$(server_log "$name" | grep -E -m 1 "$pattern")
  else
    found=$(grep -E -m 1 "$pattern" "$name.log")
  fi
  if [[ -n "$found" ]]; then
    report_ok "$name" "refused: $description; $where log: $(echo "$found" | sed 's/^[0-9.:]* //' | cut -c1-140)"
  else
    report_failed "$name" "refused, but the $where log does not show why ($description)" "$name.log"
  fi
}

config rsa-pkcs8 "$rsa_id" --domain-suffix-match eap.test
if grep -q 'private_key_passwd=P"' rsa-pkcs8.conf && ! grep -q 'warning' rsa-pkcs8.config.err; then
  expect_success rsa-pkcs8
else
  report_failed rsa-pkcs8 "the password is not escaped, or a warning was given with a domain" rsa-pkcs8.conf
fi
config der "$der_id" --ssid "EAP test"
if grep -q 'not checked\|whatever server name' der.config.err; then
  expect_success der
else
  report_failed der "no warning without --domain-suffix-match" der.config.err
fi
config ec-p256 "$ec_id" --domain-suffix-match radius.eap.test
expect_success ec-p256
config pkcs12 "$p12_id"
expect_success pkcs12
config chain-in-file "$chain_id"
expect_success chain-in-file
config chain-in-pkcs12 "$p12_chain_id"
expect_success chain-in-pkcs12
config requested-over-cmp "$cmp_id" --domain-suffix-match eap.test
expect_success requested-over-cmp
config every-password-byte "$bytes_id" --identity 'odd "identity" \ #1' --domain-suffix-match eap.test
expect_success every-password-byte

sed 's/^\(\s*private_key_passwd=\).*/\1"not the password"/' rsa-pkcs8.conf > wrong-password.conf
expect_failure wrong-password "the key cannot be decrypted" peer \
  'TLS: Failed to load private key'

config untrusted-client "$rogue_id"
expect_failure untrusted-client "the server does not trust the client's issuer" server \
  "Certificate verification failed.*'/CN=rogue client'"

config domain-mismatch "$rsa_id" --domain-suffix-match other.test
expect_failure domain-mismatch "the server's name is not in other.test" peer \
  "err='Domain suffix mismatch'"

# A CA certificate has no key: an error, and nothing on standard output.
credbox supplicant-config "$root_id" --identity ca@eap.test > ca.conf 2> ca.err
status=$?
if [[ $status -ne 0 && ! -s ca.conf ]] && grep -q 'is a CA certificate' ca.err; then
  report_ok "ca-certificate" "refused: $(head -n 1 ca.err)"
else
  report_failed "ca-certificate" "exit $status, $(wc -c < ca.conf) bytes out" ca.err
fi

# NetworkManager keyfiles: nmcli reads them offline (no daemon) and writes
# them back normalised; the fields it wrote must be the stored values.
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
keyfile_dir=$here
nm_ssid='EAP;test \ net'
if ! command -v nmcli >/dev/null; then
  if [[ "${CI:-}" == "true" ]]; then
    report_failed "networkmanager-keyfile" "nmcli (network-manager) is not installed"
  else
    say "eap-tls: networkmanager-keyfile: skipped (nmcli is not installed: scripts/install-deps.sh)"
  fi
elif credbox supplicant-config "$rsa_id" --format networkmanager --identity "nm@eap.test" --ssid "$nm_ssid" \
    --domain-suffix-match eap.test > rsa.nmconnection 2> nm.err &&
  nmcli --offline connection modify connection.autoconnect no < rsa.nmconnection > rsa.nm-normalised 2>> nm.err; then
  rsa_cert="${trusted_dir%/trusted/}/client/$rsa_id.client.pem"
  if mismatch=$(python3 "$keyfile_dir/keyfile_fields.py" rsa.nm-normalised \
      "wifi.ssid=$(hex "$nm_ssid")" "802-1x.identity=$(hex nm@eap.test)" "802-1x.eap=$(hex 'tls;')" \
      "802-1x.ca-path=$(hex "$trusted_dir")" "802-1x.domain-suffix-match=$(hex eap.test)" \
      "802-1x.client-cert=$(hex "$rsa_cert")" "802-1x.private-key=$(hex "${rsa_cert%.client.pem}.key.pem")" \
      "802-1x.private-key-password=@${rsa_cert%.client.pem}.password" "wifi-security.key-mgmt=$(hex wpa-eap)"); then
    report_ok "networkmanager-keyfile" "nmcli --offline read it; its fields are the stored values"
  else
    report_failed "networkmanager-keyfile" "fields differ: $mismatch" rsa.nm-normalised
  fi
else
  report_failed "networkmanager-keyfile" "not accepted" nm.err
fi
# The wired keyfile: an ethernet connection with its 802-1x section.
rsa_cert="${trusted_dir%/trusted/}/client/$rsa_id.client.pem"
if command -v nmcli >/dev/null &&
  credbox supplicant-config "$rsa_id" --format networkmanager --wired --identity "nm@eap.test" \
    --domain-suffix-match eap.test > wired.nmconnection 2> nm-wired.err &&
  nmcli --offline connection modify connection.autoconnect no < wired.nmconnection > wired.nm-normalised \
    2>> nm-wired.err; then
  if mismatch=$(python3 "$keyfile_dir/keyfile_fields.py" wired.nm-normalised \
      "connection.type=$(hex ethernet)" "802-1x.identity=$(hex nm@eap.test)" "802-1x.eap=$(hex 'tls;')" \
      "802-1x.ca-path=$(hex "$trusted_dir")" "802-1x.client-cert=$(hex "$rsa_cert")" \
      "802-1x.private-key-password=@${rsa_cert%.client.pem}.password"); then
    report_ok "networkmanager-wired-keyfile" "nmcli --offline read the ethernet connection; its fields are the stored values"
  else
    report_failed "networkmanager-wired-keyfile" "fields differ: $mismatch" wired.nm-normalised
  fi
elif command -v nmcli >/dev/null; then
  report_failed "networkmanager-wired-keyfile" "not accepted" nm-wired.err
fi
# A password that is not UTF-8 cannot go into a keyfile: an error, no output.
credbox supplicant-config "$ec_id" --format networkmanager --identity "nm@eap.test" --ssid net > ec.nmconnection 2> ec.nm.err
status=$?
if [[ $status -eq 6 && ! -s ec.nmconnection ]] && grep -q 'cannot carry the key password' ec.nm.err; then
  report_ok "networkmanager-non-utf8-password" "refused: $(head -n 1 ec.nm.err)"
else
  report_failed "networkmanager-non-utf8-password" "exit $status, $(wc -c < ec.nmconnection) bytes out" ec.nm.err
fi

# A full 802.1X exchange over Ethernet: wpa_supplicant with the wired
# driver in a second namespace, on one end of a veth pair; hostapd with the
# wired driver as authenticator on the other end, passing EAP on to the
# RADIUS server above. The block is supplicant-config --wired's as it is:
# ap_scan=0, key_mgmt IEEE8021X and eapol_flags=0 (no WPA key handshake
# follows EAP on a wired port).
wired_case() {
  local name=wired-802.1x
  if ! ip link add eapauth0 type veth peer name eapsupp0 2>wired.err; then
    if [[ "${CI:-}" == "true" ]]; then
      report_failed "$name" "cannot create a veth pair: $(head -n 1 wired.err)"
    else
      say "eap-tls: $name: skipped (cannot create a veth pair: $(head -n 1 wired.err))"
    fi
    return
  fi
  # The supplicant's namespace lives as long as this holder process.
  timeout 600 unshare -n sleep 600 &
  holder_pid=$!
  local holder=""
  for _ in $(seq 50); do
    holder=$(pgrep -P "$holder_pid" -x sleep) &&
      [[ "$(readlink /proc/"$holder"/ns/net)" != "$(readlink /proc/self/ns/net)" ]] && break
    holder=""
    sleep 0.1
  done
  [[ -n "$holder" ]] || { report_failed "$name" "no namespace for the supplicant"; return; }
  ip link set eapsupp0 netns "$holder" && ip link set eapauth0 up &&
    nsenter -t "$holder" -n ip link set lo up && nsenter -t "$holder" -n ip link set eapsupp0 up ||
    { report_failed "$name" "cannot set up the veth pair"; return; }
  cat > authenticator.conf <<EOF
interface=eapauth0
driver=wired
logger_stdout=-1
logger_stdout_level=1
ieee8021x=1
eapol_version=2
eap_reauth_period=0
use_pae_group_addr=1
own_ip_addr=127.0.0.1
auth_server_addr=127.0.0.1
auth_server_port=$port
auth_server_shared_secret=$secret
EOF
  timeout 600 hostapd -dd authenticator.conf > authenticator.log 2>&1 &
  authenticator_pid=$!
  credbox supplicant-config "$1" --wired --identity wired@eap.test --domain-suffix-match eap.test \
    > wired.conf 2> wired.config.err || { report_failed "$name" "supplicant-config --wired failed" wired.config.err; return; }
  for _ in $(seq 50); do
    grep -q 'ENABLED\|Setup of interface done' authenticator.log && break
    sleep 0.1
  done
  nsenter -t "$holder" -n timeout 60 wpa_supplicant -D wired -i eapsupp0 -c wired.conf -dd > wired.log 2>&1 &
  local supplicant_pid=$!
  for _ in $(seq 300); do
    grep -q 'CTRL-EVENT-EAP-SUCCESS\|CTRL-EVENT-EAP-FAILURE' wired.log && break
    sleep 0.1
  done
  sleep 0.5  # lets the authenticator log the outcome
  kill "$supplicant_pid" 2>/dev/null
  wait "$supplicant_pid" 2>/dev/null
  if grep -q 'CTRL-EVENT-EAP-SUCCESS' wired.log && grep -q 'Supplicant port status: Authorized' wired.log &&
      grep -q 'IEEE 802.1X: authorizing port' authenticator.log; then
    report_ok "$name" "EAPOL over a veth pair between two namespaces; the port is authorized on both ends"
  else
    report_failed "$name" "the port was not authorized" wired.log
  fi
}
wired_case "$p12_id"

credbox remove "$intermediate_id" > /dev/null 2>>credbox.log || die "cannot remove the intermediate CA"
config no-intermediate "$rsa_id" --domain-suffix-match eap.test
expect_failure no-intermediate "the server's issuer is not in the CA path" peer \
  "Certificate verification failed, error 20 .*'/CN=radius.eap.test'"

if [[ $failed -eq 0 ]]; then
  say "eap-tls: all $passed cases as expected"
else
  say "eap-tls: $failed of $((passed + failed)) cases went wrong"
  exit 1
fi
