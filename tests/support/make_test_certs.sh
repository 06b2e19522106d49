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
# Vendors' own host names and their mirrors', which tests send to loopback.
make_leaf vendors "DNS:releases.ubuntu.com,DNS:ubuntu.com,DNS:download.fedoraproject.org,DNS:fedoraproject.org,\
DNS:mirrors.edge.kernel.org,DNS:www.linuxmint.com,DNS:download.opensuse.org,DNS:get.opensuse.org"

# A certificate for 127.0.0.1 from the same authority whose validity ended
# long ago; "openssl x509" cannot set past dates, "openssl ca" can.
openssl req -newkey rsa:2048 -nodes -subj "/CN=expired" -keyout expired.key -out expired.csr 2>/dev/null
rm -rf expired-ca && mkdir expired-ca && : > expired-ca/index.txt && echo 01 > expired-ca/serial
cat > expired-ca.cnf <<'CONF'
[ca]
default_ca = test
[test]
dir = expired-ca
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = any
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
subjectAltName = IP:127.0.0.1,DNS:localhost
basicConstraints = CA:FALSE
CONF
openssl ca -batch -notext -config expired-ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200102000000Z 2>/dev/null
