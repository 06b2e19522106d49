#!/usr/bin/env bash
# Makes a test certificate authority and a server certificate for 127.0.0.1
# and localhost signed by it, plus one for another host name.
set -euo pipefail
out=$1
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Korvela Test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
make_leaf() {
  local name=$1 san=$2
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$name.key" -out "$name.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
}
make_leaf server "IP:127.0.0.1,DNS:localhost"
make_leaf otherhost "DNS:other.example"
