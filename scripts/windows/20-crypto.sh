# The crypto seam on CNG: HMAC-SHA256 against the RFC 4231 vectors and the endpoint's
# worked example, and the system's random generator. Sourced by scripts/windows-check.sh.
dir="$WINEPREFIX/drive_c/courier-crypto"
mkdir -p "$dir"
cp "$BIN/crypto_check.exe" "$dir/"
# The program writes Windows line ends.
wine 'C:\courier-crypto\crypto_check.exe' 2>>"$WINELOG" | tr -d '\r'
