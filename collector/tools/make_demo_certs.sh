#!/bin/sh
# Makes a local certificate authority and a server certificate for localhost and 127.0.0.1 (and
# ::1), for running the collector over HTTPS on one machine. Not for deployment.
#
#   collector/tools/make_demo_certs.sh DIR
#
# Writes DIR/ca.pem (give it to the agent's build as NETCHECK_CA_FILE), DIR/ca.key,
# DIR/server.pem and DIR/server.key (give these to --tls-cert and --tls-key).
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
umask 077

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 \
  -subj "/CN=netcheck demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null

openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null

extensions="$dir/server.ext"
cat > "$extensions" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -days 825 -sha256 -extfile "$extensions" -out "$dir/server.pem" 2>/dev/null
rm -f "$dir/server.csr" "$extensions" "$dir/ca.srl"
chmod 644 "$dir/ca.pem" "$dir/server.pem"
echo "$dir/ca.pem $dir/server.pem $dir/server.key"
