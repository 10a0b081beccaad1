#!/usr/bin/env bash
# The library's main job, from a fresh checkout:
#   demo.sh DIR
# builds the library and credbox (native, release, in build/demo), makes a
# demonstration CA, a server certificate signed by it and a client
# certificate with an encrypted key (openssl), imports the CA and the client
# certificate into a store below DIR with credbox, lists and checks the
# store, and shows `openssl verify -CApath` accepting the server certificate
# against the store's trusted directory. Then a second client whose key is
# made on the controller: credbox request, the demonstration CA signs the
# request, credbox add-client --request imports the certificate. And a
# third over CMP: credbox enroll with a shared secret, against the mock CMP
# server of `openssl cmp` on a loopback port, which the demo stops again;
# then credbox renew renews it with a new key.
#
# Everything it writes is below DIR (the store, the certificates, the
# store's mutex file) and build/demo; the machine's own store is not
# touched. Running it again starts over with a fresh store.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
mkdir -p "$1"
dir=$(cd "$1" && pwd)

step() { printf '\n=== %s\n' "$*"; }

step "building into build/demo"
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DKA_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target credbox kacredbox >/dev/null
credbox_tool=$PWD/build/demo/tools/credbox
"$credbox_tool" --version

pki=$dir/pki
store=$dir/store
rm -rf "$pki" "$store" "$dir/shared"
mkdir -p "$pki"
chmod 700 "$pki"
# The store's cross-process mutex lives below DIR too.
export KATAVTMPSHAREDFILEDIR=$dir/shared
credbox() { "$credbox_tool" --store "$store" "$@"; }

step "making a demonstration CA, a server certificate and a client certificate"
cd "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -sha256 \
  -subj "/CN=credbox demo CA/O=credbox demo" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' >server.ext
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=demo server/O=credbox demo" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -sha256 \
  -extfile server.ext -out server.pem 2>/dev/null
# The client key is encrypted; its password is in a file, never on a command line.
(umask 077 && openssl rand -hex 12 >client.password)
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n' >client.ext
openssl req -newkey rsa:2048 -keyout client.key -passout file:client.password -out client.csr \
  -subj "/CN=demo device/O=credbox demo/OU=wireless" 2>/dev/null
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -sha256 \
  -extfile client.ext -out client.pem 2>/dev/null
cd - >/dev/null
ls -l "$pki"

step "importing them into the store below $store"
ca_id=$(credbox add-ca "$pki/ca.pem")
echo "CA certificate:     $ca_id"
client_id=$(credbox add-client "$pki/client.pem" "$pki/client.key" --password-file "$pki/client.password")
echo "client certificate: $client_id"

step "credbox list"
credbox list

step "credbox show $client_id"
credbox show "$client_id"

step "credbox check"
credbox check

step "openssl verify -CApath <trusted directory> server.pem"
trusted=$(credbox dirs | head -n 1)
ls -l "$trusted"
openssl verify -CApath "$trusted" "$pki/server.pem"

step "credbox request: a key made here, waiting for its certificate"
request_id=$(credbox request --subject "/CN=demo device 2/O=credbox demo/OU=wireless" \
  --san DNS:device2.demo.example -o "$pki/device2.csr")
echo "pending request: $request_id"
credbox list --pending

step "the CA signs the request; credbox add-client --request imports the certificate"
openssl x509 -req -in "$pki/device2.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 825 \
  -sha256 -extfile "$pki/client.ext" -out "$pki/device2.pem" 2>/dev/null
device2_id=$(credbox add-client --request "$request_id" "$pki/device2.pem")
echo "client certificate: $device2_id"
credbox list
credbox list --pending

step "credbox enroll: a key certified over CMP (openssl cmp's mock server on loopback)"
# The mock server answers with the certificate it is given, so the CA signs
# the pending request first; a real CMP server issues it itself.
request_id=$(credbox request --subject "/CN=demo device 3/O=credbox demo/OU=wireless" -o "$pki/device3.csr")
openssl x509 -req -in "$pki/device3.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 825 \
  -sha256 -extfile "$pki/client.ext" -out "$pki/device3.pem" 2>/dev/null
(umask 077 && openssl rand -hex 16 >"$pki/cmp.secret")
port=$((20000 + RANDOM % 20000))
openssl cmp -port "$port" -srv_ref device3 -srv_secret "file:$pki/cmp.secret" -rsp_cert "$pki/device3.pem" \
  >"$pki/cmp-server.log" 2>&1 &
cmp_server=$!
trap 'kill "$cmp_server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q ACCEPT "$pki/cmp-server.log" && break; sleep 0.1; done
device3_id=$(credbox enroll --server "http://127.0.0.1:$port/" --secret "$pki/cmp.secret" --reference device3 \
  --request "$request_id" --timeout 10)
echo "client certificate: $device3_id"
kill "$cmp_server"
wait "$cmp_server" 2>/dev/null || true

step "credbox renew: device 3 renewed with a new key, the request signed with its current certificate"
# Again the CA signs the new key's request first; the mock server now signs
# its answers with the demo server's certificate and checks the client's
# signature against the CA.
request_id=$(credbox request --subject "/CN=demo device 3/O=credbox demo/OU=wireless" -o "$pki/device3-renewal.csr")
openssl x509 -req -in "$pki/device3-renewal.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 825 -sha256 -extfile "$pki/client.ext" -out "$pki/device3-renewed.pem" 2>/dev/null
openssl cmp -port "$port" -srv_cert "$pki/server.pem" -srv_key "$pki/server.key" -srv_trusted "$pki/ca.pem" \
  -rsp_cert "$pki/device3-renewed.pem" >"$pki/cmp-server.log" 2>&1 &
cmp_server=$!
for _ in $(seq 50); do grep -q ACCEPT "$pki/cmp-server.log" && break; sleep 0.1; done
renewed_id=$(credbox renew "$device3_id" --server "http://127.0.0.1:$port/" --request-type cr \
  --request "$request_id" --timeout 10 --exec 'echo "renewed $CREDBOX_OLD_ID as $CREDBOX_NEW_ID" >&2')
echo "device 3 is now: $renewed_id"
kill "$cmp_server"
wait "$cmp_server" 2>/dev/null || true
trap - EXIT
credbox list

step "done: the store is in $store"
