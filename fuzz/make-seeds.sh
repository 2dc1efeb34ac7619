#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/). The certificates are made afresh by
# OpenSSL, the winver.exe and token.meta seeds by a plain build's platform (BUILD, default build/).
set -euo pipefail
cd "$(dirname "$0")"
BUILD=${BUILD:-../build}
out=corpus
seed() { mkdir -p "$out/$1"; printf "$3" > "$out/$1/$2"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seed login_xml plain '<?xml version="1.0"?><Login><FIO>A</FIO><ID>42</ID><RW_ID>17</RW_ID><ORG_ID>-5</ORG_ID><INN>7708503727</INN><KPP>770801001</KPP><TestTARVO>1</TestTARVO><IsOmra>1</IsOmra></Login>'
seed login_xml prefixed '<Login xmlns:x="urn:x"><x:ID>7</x:ID><FIO>A</FIO><ID>1</ID><IsOmra>0</IsOmra></Login>'
seed login_xml dtd '<!DOCTYPE L [<!ENTITY n "Name">]><L><FIO>&n;</FIO><ID> 1 </ID><IsOmra>1</IsOmra><!-- c --></L>'
seed login_xml cdata '<?xml version="1.0" encoding="windows-1251"?><L><FIO><![CDATA[\xc8\xe2\xe0\xed]]></FIO><ID>2147483647</ID><IsOmra/></L>'
seed login_xml utf16 '<\x00L\x00>\x00<\x00I\x00D\x00>\x001\x00<\x00/\x00I\x00D\x00>\x00<\x00/\x00L\x00>\x00'

seed base64_codepage cp1251 '\x00\xc8\xe2\xe0\xed\xee\xe2 \xa8\xb8 \x98'
seed base64_codepage utf8 '\x14\xd0\x9f\xd1\x80\xd0\xb8 \xf0\x9f\x98\x80 \xed\xa0\x80 \xc0\xaf'
seed base64_codepage cp866 '\x01\x80\x81\x82\xf0\xf1\xff'
seed base64_codepage base64 '\x40SGVsbG8sIHdvcmxkIQ==\r\nQUJD\r\n'
seed base64_codepage utf16 '\x25\x10\x04\x3d\xd8\x00\xde\x00\xd8A\x00'

seed url_reply url '\x00https://ca.example:8443/install/LoginUser.asp?x=1#f'
seed url_reply entities '\x01&#192;&#255;&#&#255;&#1025;&#x41;&#;&#99999999999;'
seed url_reply utf8 '\x80text/html; charset=utf-8\n<html>\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 &#200;</html>'
seed url_reply utf16 '\x02<\x00h\x00>\x00\x1f\x04&\x00#\x001\x009\x002\x00;\x00'
seed url_reply form '\x03a b+c&d=\xc8%%41/'
seed url_reply content_length '\x00 104857600 '

# The CA's rowset replies: the test fixtures, a cut one and one with a document type.
mkdir -p "$out/rowset_reply"
for f in one_user two_users no_rows no_schema; do cp "../tests/fixtures/rowset/$f.xml" "$out/rowset_reply/$f"; done
head -c 700 ../tests/fixtures/rowset/two_users.xml > "$out/rowset_reply/cut"
seed rowset_reply doctype "<?xml version='1.0'?><!DOCTYPE xml [<!ENTITY a 'b'>]><xml xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'><rs:data><z:row CN='&a;'/></rs:data></xml>"

# CryptDecodeObject: the structure's number, the flags, the DER.
seed der_decode name '\x07\x00\x30\x1c\x31\x0b\x30\x09\x06\x03\x55\x04\x06\x13\x02RU\x31\x0d\x30\x0b\x06\x03\x55\x04\x03\x0c\x04\xd0\x98\xd0\xb2'
seed der_decode utf8_value '\x06\x00\x0c\x03\xed\xad\xb9'
seed der_decode universal '\x18\x00\x1c\x08\x00\x01\x00\x41\x00\x00\x04\x2f'
seed der_decode extensions '\x05\x00\x30\x19\x30\x0e\x06\x03\x55\x1d\x0f\x01\x01\xff\x04\x04\x03\x02\x04\xf0\x30\x07\x06\x03\x55\x1d\x25\x04\x00'
seed der_decode eku '\x24\x00\x30\x13\x06\x08\x2b\x06\x01\x05\x05\x07\x03\x02\x06\x07\x2a\x85\x03\x02\x02\x22\x06'
seed der_decode attributes '\x30\x00\x31\x0e\x30\x0c\x06\x03\x55\x04\x03\x31\x05\x16\x03abc'
seed der_decode bmp '\x18\x00\x1e\x04\x04\x18\x04\x32'
seed der_decode crl_dist_points '\x23\x00\x30\x27\x30\x1d\xa0\x1b\xa0\x19\x86\x0ehttp://a/b.crl\x82\x01a\x87\x04\x7f\x00\x00\x01\x30\x06\x81\x02\x05\x60\xa2\x00'
seed der_decode other_name '\x23\x00\x30\x16\x30\x14\xa0\x12\xa0\x10\xa0\x0a\x06\x03\x2a\x03\x04\xa0\x03\x02\x01\x05\xa4\x02\x30\x00'
seed der_decode key_usage_period '\xf0\x00\x30\x22\x80\x0f20240131103000Z\x81\x0f20250430235959Z'
seed der_decode any_string_t61 '\x06\x04\x14\x03t61'
seed der_decode bits '\x1a\x00\x03\x03\x06\x90\x40'
seed der_decode sequence_of_any '\x22\x00\x30\x08\x02\x01\x05\x0c\x01x\x05\x00'
seed der_decode attribute '\x16\x00\x30\x18\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03\x31\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01'

openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -subj "/C=RU/CN=Test/O=$(printf '\xd0\x98\xd0\xb2')" \
  -utf8 -days 3650 -outform DER -keyout "$tmp/k1.pem" -nodes -out "$tmp/c1.der" >/dev/null 2>&1
openssl req -x509 -engine gost -newkey gost2012_512 -pkeyopt paramset:A -subj "/CN=Long" -days 40000 \
  -addext "extendedKeyUsage=clientAuth,1.2.643.2.2.34.6" -addext "keyUsage=critical,digitalSignature" \
  -outform DER -keyout "$tmp/k2.pem" -nodes -out "$tmp/c2.der" >/dev/null 2>&1
mkdir -p "$out/cert_context"
cp "$tmp/c1.der" "$out/cert_context/gost256"
cp "$tmp/c2.der" "$out/cert_context/gost512_generalized"
{ printf '\x01\x00'; cat "$tmp/c1.der"; } > "$out/der_decode/signed_cert"

# Signed messages: the first byte picks the detached flag (odd), the message follows.
openssl x509 -inform DER -in "$tmp/c1.der" -out "$tmp/c1.pem"
printf 'signed content' > "$tmp/data"
mkdir -p "$out/signed_msg"
sign() { openssl cms -sign -engine gost -binary -md md_gost12_256 -outform DER -signer "$tmp/c1.pem" -inkey "$tmp/k1.pem" \
  -in "$tmp/data" "$@" 2>/dev/null; }
{ printf '\x00'; sign -nodetach; } > "$out/signed_msg/attached"
{ printf '\x01'; sign; } > "$out/signed_msg/detached"
{ printf '\x00'; sign -nodetach -stream; } > "$out/signed_msg/ber"
{ printf '\x02'; sign -nodetach -noattr -nocerts; } > "$out/signed_msg/bare_signer"

# PKCS#7 certificate files: certificates only, with a revocation list, and a signed message.
mkdir -p "$tmp/ca" "$out/pkcs7_store"
touch "$tmp/ca/index.txt"
echo 01 > "$tmp/ca/crlnumber"
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=%s/ca/index.txt\ncrlnumber=%s/ca/crlnumber\ndefault_md=md_gost12_256\ndefault_crl_days=30\n' \
  "$tmp" "$tmp" > "$tmp/ca.cnf"
openssl ca -engine gost -config "$tmp/ca.cnf" -gencrl -keyfile "$tmp/k1.pem" -cert "$tmp/c1.pem" -out "$tmp/crl.pem" >/dev/null 2>&1
openssl crl -in "$tmp/crl.pem" -outform DER -out "$tmp/crl.der"
openssl x509 -inform DER -in "$tmp/c2.der" -out "$tmp/c2.pem"
openssl crl2pkcs7 -nocrl -certfile "$tmp/c1.pem" -certfile "$tmp/c2.pem" -outform DER -out "$out/pkcs7_store/two_certs"
openssl crl2pkcs7 -in "$tmp/crl.pem" -certfile "$tmp/c1.pem" -outform DER -out "$out/pkcs7_store/cert_and_crl"
sign -nodetach > "$out/pkcs7_store/signed"

# Serialized store elements: property records (id, encoding 1, length, bytes), then the object.
mkdir -p "$out/serialized_cert"
python3 - "$tmp" "$out/serialized_cert" <<'PY'
import struct, sys
tmp, out = sys.argv[1], sys.argv[2]
def record(prop, data): return struct.pack('<III', prop, 1, len(data)) + data
def text(t): return t.encode('utf-16-le') + b'\0\0'
cert = open(tmp + '/c1.der', 'rb').read()
container, provider = text('fuzz-container'), text('Test provider')
param = b'\x01\x02\x03'
head = 7 * 4 + 16  # the head and one parameter record
prov_info = struct.pack('<7I', head, head + len(container), 80, 0, 1, 28, 1) + \
    struct.pack('<4I', 7, head + len(container) + len(provider), len(param), 0) + container + provider + param
eku = bytes.fromhex('300a06082b06010505070302')
seeds = {
    'cert_only': record(32, cert),
    'properties': record(2, prov_info) + record(6, struct.pack('<I', 1)) + record(11, text('Fuzz')) +
                  record(9, eku) + record(0x8000, b'user') + record(3, b'\0' * 20) + record(32, cert),
    'crl': record(33, open(tmp + '/crl.der', 'rb').read()),
    'trailing': record(32, cert) + b'\0',
}
for name, data in seeds.items():
    open(out + '/' + name, 'wb').write(data)
PY

# Time-stamp replies: a request, a granted reply and its token from openssl's own responder (an EC key
# and a certificate for time stamping only), and a refusal; the first byte chooses the reader.
mkdir -p "$out/tsp_reply"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/tsa.key" -out "$tmp/tsa.pem" \
  -subj /CN=TSA -days 30 -addext "extendedKeyUsage=critical,timeStamping" 2>/dev/null
printf '[tsa]\ndefault_tsa = t\n[t]\nserial = %s/serial\nsigner_digest = sha256\ndefault_policy = 1.2.3.4\ndigests = sha1, sha256\ness_cert_id_chain = no\n' "$tmp" > "$tmp/ts.cnf"
echo 01 > "$tmp/serial"
printf 'signature value' > "$tmp/sig"
openssl ts -query -data "$tmp/sig" -sha1 -cert -out "$tmp/q.tsq" 2>/dev/null
openssl ts -reply -config "$tmp/ts.cnf" -queryfile "$tmp/q.tsq" -inkey "$tmp/tsa.key" -signer "$tmp/tsa.pem" -out "$tmp/r.tsr" 2>/dev/null
openssl ts -reply -in "$tmp/r.tsr" -token_out -out "$tmp/t.der" 2>/dev/null
{ printf '\x00'; cat "$tmp/r.tsr"; } > "$out/tsp_reply/granted"
{ printf '\x01'; cat "$tmp/q.tsq"; } > "$out/tsp_reply/request"
{ printf '\x02'; cat "$tmp/t.der"; } > "$out/tsp_reply/token"
seed tsp_reply refused '\x00\x30\x0f\x30\x0d\x02\x01\x02\x30\x04\x0c\x02no\x03\x02\x02\x04'

# OCSP responses for c1 signed by its own key, as openssl's responder makes them: good (from an index
# line), unknown (an empty index), a responder's error status and a cut one.
mkdir -p "$out/ocsp_response"
ocsp() { (cd "$tmp" && OPENSSL_CONF=gost.cnf openssl ocsp "$@" >/dev/null 2>&1); }
printf 'openssl_conf = conf\n[conf]\nengines = engines\n[engines]\ngost = gost\n[gost]\nengine_id = gost\ndynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/gost.so\ndefault_algorithms = ALL\n' > "$tmp/gost.cnf"
ocsp -issuer c1.pem -cert c1.pem -reqout req.der
serial=$(openssl x509 -in "$tmp/c1.pem" -noout -serial | cut -d= -f2)
printf 'V\t301001010000Z\t\t%s\tunknown\t/CN=c1\n' "$serial" > "$tmp/index.txt"
: > "$tmp/empty.txt"
ocsp -index index.txt -CA c1.pem -rsigner c1.pem -rkey k1.pem -reqin req.der -respout good.der -ndays 1
ocsp -index empty.txt -CA c1.pem -rsigner c1.pem -rkey k1.pem -reqin req.der -respout unknown.der -nmin 30
cp "$tmp/good.der" "$out/ocsp_response/good"
cp "$tmp/unknown.der" "$out/ocsp_response/unknown"
printf '\x30\x03\x0a\x01\x03' > "$out/ocsp_response/try_later"
head -c 200 "$tmp/good.der" > "$out/ocsp_response/cut"

# The root's winver.exe (a PE with a version resource) and an ELF carrying a version section.
mkdir -p "$out/pe_version" "$out/token_meta"
if [ -x "$BUILD/tools/token-tool/token-tool" ]; then
  ULKO_ROOT="$tmp/root" XDG_CONFIG_HOME="$tmp/config" "$BUILD/tools/token-tool/token-tool" make --model aks --serial FUZZ1 >/dev/null
  cp "$tmp/root/tokens/FUZZ1/token.meta" "$out/token_meta/made"
  find "$tmp/root" -iname winver.exe -exec cp {} "$out/pe_version/winver" \;
fi
printf 'int x;\n' > "$tmp/x.c"
cc -c "$tmp/x.c" -o "$tmp/x.o"
head -c 92 "$out/pe_version/winver" > "$tmp/block" 2>/dev/null || printf 'x' > "$tmp/block"
objcopy --add-section .ulko_version="$tmp/block" "$tmp/x.o" "$out/pe_version/elf_section"
head -c 512 "$out/pe_version/winver" > "$out/pe_version/cut" 2>/dev/null || true
seed pe_version mz 'MZ\x00\x00'

seed hosts_file plain '127.0.0.1 localhost\n# comment\n10.0.0.1 ca.example CA.Example  # tail\n::1 ip6\n'
seed hosts_file crlf 'ulko 127.0.0.1\r\n192.168.1.1\tHOST\r\n\r\n300.1.1.1 bad\n'
seed hosts_file names 'ca\n127.0.0.2 ca ca2 ca3\n'
seed token_meta fields 'format=1\nkdf=pbkdf2-hmac-sha256\nserial=FUZZ1\nmodel=aks\nreader=AKS 0\ninserted=1\ninsertions=1\nretries_max=10\nretries_left=10\ncontainer_limit=8\nkdf_iterations=1\npin_salt=00\npin_check=00\n'
seed token_meta cut 'format=1\nserial=FUZZ1'

# ZIP archives: folders, stored and deflated entries, a UTF-8 flagged and an OEM (cp866) name, a name
# that climbs out, an empty archive and a cut one, and the paper documents' forms among other entries.
mkdir -p "$out/zip_archive"
python3 - "$out/zip_archive" <<'PY'
import sys, zipfile
out = sys.argv[1]
def make(name, entries):
    with zipfile.ZipFile(f"{out}/{name}", "w") as z:
        for entry, data, method in entries:
            info = zipfile.ZipInfo(entry)
            info.compress_type = method
            z.writestr(info, data)
    return f"{out}/{name}"
make("nested", [("docs/", b"", zipfile.ZIP_STORED), ("docs/a.txt", b"alpha " * 50, zipfile.ZIP_DEFLATED),
                ("top.txt", b"stored", zipfile.ZIP_STORED)])
make("utf8_name", [("\u0414\u043e\u043a.txt", b"utf-8", zipfile.ZIP_DEFLATED)])
make("climbs_out", [("ok.txt", b"ok", zipfile.ZIP_STORED), ("../evil.txt", b"evil", zipfile.ZIP_STORED)])
make("empty", [])
make("forms", [("Zayavl.doc", b"{\\rtf1 a}", zipfile.ZIP_DEFLATED), ("sub/Cert.doc", b"nested", zipfile.ZIP_STORED),
               ("CERT.DOC", b"{\\rtf1 c}" * 20, zipfile.ZIP_DEFLATED), ("other.exe", b"x" * 5000, zipfile.ZIP_DEFLATED),
               ("Zayavl.doc", b"second", zipfile.ZIP_STORED)])
whole = open(make("cut", [("a.bin", bytes(range(256)) * 20, zipfile.ZIP_DEFLATED)]), "rb").read()
open(f"{out}/cut", "wb").write(whole[: len(whole) // 2])
# Python flags every non-ASCII name as UTF-8; an OEM name is patched in unflagged (both headers).
data = open(make("cp866_name", [("NAME.txt", b"cp866", zipfile.ZIP_STORED)]), "rb").read()
data = data.replace(b"NAME", b"\x87\xa0\xef\xa2")
open(f"{out}/cp866_name", "wb").write(data)
PY
# The RTF reader: the tests' paper form, a cut one, and small documents of its hard parts.
mkdir -p "$out/rtf_reader"
cp ../tests/fixtures/rtf/form.rtf "$out/rtf_reader/form"
head -c 1500 ../tests/fixtures/rtf/form.rtf > "$out/rtf_reader/cut"
seed rtf_reader unicode '{\\rtf1\\ansi\\ansicpg1251{\\fonttbl{\\f0\\fcharset204 A;}}\\f0\\uc2\\u1047\\'"'"'3f\\'"'"'3f\\uc0\\u-10179\\u-8704 {\\uc1\\u1072?}\\par}'
seed rtf_reader table '{\\rtf1\\trowd\\cellx1000\\cellx3000\\pard\\intbl a\\cell b\\cell\\row\\trowd\\cellx3000\\intbl c\\cell\\row\\pard d\\par}'
seed rtf_reader destinations '{\\rtf1{\\*\\x y}{\\field{\\*\\fldinst z}{\\fldrslt w}}{\\pict\\pngblip 89504e47}{\\pict\\jpegblip\\bin2 ab}\\page{\\v h}\\qc\\b\\i\\fs40 t}'

# Real pictures inside \pict: a small PNG and JPEG as hex, and the JPEG as \bin bytes.
convert -size 8x6 gradient:red-blue -strip "png:$tmp/p.png"
convert -size 8x6 gradient:green-yellow -strip -quality 80 "jpg:$tmp/p.jpg"
hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
{ printf '{\\rtf1{\\pict\\pngblip\\picw8\\pich6 %s}\\par}' "$(hex "$tmp/p.png")"; } > "$out/rtf_reader/png"
{ printf '{\\rtf1 a{\\pict\\jpegblip\\picwgoal120\\pichgoal90\n%s}b\\par}' "$(hex "$tmp/p.jpg" | fold -w 64)"; } > "$out/rtf_reader/jpeg"
{ printf '{\\rtf1{\\pict\\jpegblip\\bin%d ' "$(stat -c %s "$tmp/p.jpg")"; cat "$tmp/p.jpg"; printf '}}'; } > "$out/rtf_reader/jpeg_bin"

# Revocation lists: two bytes of the issuer's length, its certificate, then the reply (DER, Base64 text,
# another issuer's list, a cut one).
mkdir -p "$out/crl_context" "$tmp/crl"
list() {  # name subject: a CA certificate and its list with one revoked serial, in $tmp/crl/name.*
  local d="$tmp/crl/$1"
  mkdir -p "$d"
  printf 'R\t301231235959Z\t250101000000Z,keyCompromise\t0A\tunknown\t/CN=Revoked\n' > "$d/index"
  echo 01 > "$d/number"
  printf '[ca]\ndefault_ca=c\n[c]\ndatabase=%s/index\ncrlnumber=%s/number\ndefault_md=md_gost12_256\ndefault_crl_days=30\n' "$d" "$d" > "$d/cnf"
  openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -subj "$2" -days 3650 \
    -keyout "$d/key" -nodes -out "$d/ca.pem" >/dev/null 2>&1
  openssl x509 -in "$d/ca.pem" -outform DER -out "$d/ca.der"
  openssl ca -engine gost -gencrl -config "$d/cnf" -keyfile "$d/key" -cert "$d/ca.pem" -out "$d/crl.pem" >/dev/null 2>&1
  openssl crl -in "$d/crl.pem" -outform DER -out "$d/crl.der"
}
list one "/C=RU/CN=Fuzz CA"
list two "/C=RU/CN=Other CA"
with_issuer() { printf "\\x$(printf %02x $(($(stat -c %s "$1") >> 8)))\\x$(printf %02x $(($(stat -c %s "$1") & 255)))"; cat "$1"; }
{ with_issuer "$tmp/crl/one/ca.der"; cat "$tmp/crl/one/crl.der"; } > "$out/crl_context/der"
{ with_issuer "$tmp/crl/one/ca.der"; openssl base64 -in "$tmp/crl/one/crl.der" | sed 's/$/\r/'; } > "$out/crl_context/base64"
{ with_issuer "$tmp/crl/one/ca.der"; cat "$tmp/crl/two/crl.der"; } > "$out/crl_context/other_issuer"
{ with_issuer "$tmp/crl/one/ca.der"; head -c 100 "$tmp/crl/one/crl.der"; } > "$out/crl_context/cut"

# The certificate of "GetCert.asp": DER, Base64 text with line breaks, PEM, and text that is no Base64.
mkdir -p "$out/issued_cert"
cp "$tmp/c1.der" "$out/issued_cert/der"
openssl base64 -in "$tmp/c1.der" | sed 's/$/\r/' > "$out/issued_cert/base64"
openssl x509 -inform DER -in "$tmp/c2.der" -out "$out/issued_cert/pem"
seed issued_cert not_base64 'NO: \xcd\xe5\xf2 \xf1\xe5\xf0\xf2\xe8\xf4\xe8\xea\xe0\xf2\xe0'

echo "seeds in $(pwd)/$out"
