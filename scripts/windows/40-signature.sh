# Installer signatures and installer starts under Wine: WinVerifyTrust against the
# prefix's trusted roots, the downloaded file held from creation until it has been
# started, and detached starts with exact arguments. Sourced by
# scripts/windows-check.sh.
#
# Test PKI (made here with openssl): a CA that the stage adds to the prefix's
# trusted roots and one that the machine does not know, each with a code-signing
# certificate, and a self-signed code-signing certificate. The programs under test
# are copies of installer_probe.exe: unsigned; signed under the trusted CA with and
# without the CA's certificate in the signature; that signed file with bytes of its
# code changed; signed under the unknown CA, with and without its certificate; and
# signed with the self-signed certificate; signed by another publisher whose
# certificate comes from the trusted CA (refused: only the vendor's certificate,
# pinned in update-signers.crt beside the bundle, is accepted). Each is checked before and after the
# stage trusts the CA.
pki="$BUILD/signature-pki"
rm -rf "$pki"
mkdir -p "$pki"

make_ca() {  # NAME
    quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
        -subj "/CN=Courier Test $1 CA" -keyout "$pki/$1-ca.key" -out "$pki/$1-ca.pem" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
}
make_signer() {  # CA [NAME]: the certificate NAME-signer (NAME defaults to CA)
    local name="${2:-$1}"
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=codeSigning" >"$pki/codesign.ext"
    quiet openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=Courier Test $name Signer" \
        -keyout "$pki/$name-signer.key" -out "$pki/$name-signer.csr"
    quiet openssl x509 -req -sha256 -days 30 -in "$pki/$name-signer.csr" \
        -CA "$pki/$1-ca.pem" -CAkey "$pki/$1-ca.key" -CAcreateserial \
        -CAserial "$pki/$1-ca.srl" -extfile "$pki/codesign.ext" -out "$pki/$name-signer.pem"
}
sign() {  # CERTS KEY IN OUT
    quiet osslsigncode sign -h sha256 -certs "$1" -key "$2" -in "$3" -out "$4"
}
for ca in trusted unknown; do
    make_ca "$ca"
    make_signer "$ca"
    cat "$pki/$ca-signer.pem" "$pki/$ca-ca.pem" >"$pki/$ca-chain.pem"
done
# Another publisher with a certificate from the same trusted CA: trusted by the machine,
# but not the vendor, whose certificate alone is pinned (update-signers.crt).
make_signer trusted other
cat "$pki/other-signer.pem" "$pki/trusted-ca.pem" >"$pki/other-chain.pem"
quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
    -subj "/CN=Courier Test Self-signed Signer" -keyout "$pki/self.key" -out "$pki/self.pem" \
    -addext "extendedKeyUsage=codeSigning"
quiet openssl x509 -in "$pki/trusted-ca.pem" -outform DER -out "$pki/trusted-ca.der"

root_dir="$WINEPREFIX/drive_c/courier-sign"
files="$root_dir/files"
work="$WINEPREFIX/drive_c/courier sign/work dir"
rm -rf "$root_dir" "$WINEPREFIX/drive_c/courier sign"
mkdir -p "$files" "$work"
cp "$BIN/installer_probe.exe" "$files/unsigned.exe"
cp "$BIN/trust_root.exe" "$BIN/signature_check.exe" "$pki/trusted-ca.der" "$root_dir/"
unsigned="$files/unsigned.exe"
sign "$pki/trusted-signer.pem" "$pki/trusted-signer.key" "$unsigned" "$files/signed.exe"
sign "$pki/trusted-chain.pem" "$pki/trusted-signer.key" "$unsigned" "$files/signed-chain.exe"
sign "$pki/unknown-signer.pem" "$pki/unknown-signer.key" "$unsigned" "$files/unknown-leaf.exe"
sign "$pki/unknown-chain.pem" "$pki/unknown-signer.key" "$unsigned" "$files/unknown-chain.exe"
sign "$pki/self.pem" "$pki/self.key" "$unsigned" "$files/self-signed.exe"
sign "$pki/other-chain.pem" "$pki/other-signer.key" "$unsigned" "$files/other-publisher.exe"
cp "$pki/trusted-signer.pem" "$files/update-signers.crt"
# Bytes of the code section (the first section starts at 0x400 in these programs)
# changed in a copy of the signed program; the signature itself stays intact.
cp "$files/signed.exe" "$files/tampered.exe"
printf 'CHANGED' | dd of="$files/tampered.exe" bs=1 seek=$((0x440)) conv=notrunc status=none
if cmp -s "$files/signed.exe" "$files/tampered.exe"; then
    echo "FAIL: the tampered copy equals the signed program"
    echo "0 passed, 1 failed"
    return 1
fi
# Linux's own verifier agrees on the files before Wine is asked.
quiet osslsigncode verify -CAfile "$pki/trusted-ca.pem" -in "$files/signed.exe"

result=0
run_check() {  # PHASE
    wine 'C:\courier-sign\signature_check.exe' "$1" 'C:\courier-sign\files' \
        'C:\courier sign\work dir' 2>>"$WINELOG" | tr -d '\r' || result=1
}
run_check untrusted
quiet wine 'C:\courier-sign\trust_root.exe' add 'C:\courier-sign\trusted-ca.der'
run_check trusted

quiet wine 'C:\courier-sign\trust_root.exe' remove 'C:\courier-sign\trusted-ca.der'
rm -rf "$root_dir" "$WINEPREFIX/drive_c/courier sign" "$pki"
return "$result"
