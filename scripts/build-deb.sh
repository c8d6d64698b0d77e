#!/usr/bin/env bash
# Builds the Debian package of the two services and courierctl from a finished Linux build.
#
# Usage: build-deb.sh BUILD_DIR OUT_DIR --ca-bundle FILE [--version X.Y.Z]
#   BUILD_DIR   a CMake build of this tree (its bin/ holds the programs)
#   OUT_DIR     where sqlcourier_<version>_amd64.deb is written
#   --ca-bundle the trust anchors the package installs as ca-bundle.crt (the vendor's
#               own in a release, a test CA in the tests)
#   --version   defaults to the build's COURIER_VERSION
# Prints the path of the package.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SRC="$ROOT/packaging/debian"

usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 2 ] || usage
BUILD="$(cd "$1" && pwd)"
OUT="$2"
shift 2
CA_BUNDLE=""
VERSION=""
while [ $# -gt 0 ]; do
    case "$1" in
        --ca-bundle) CA_BUNDLE="$2"; shift 2 ;;
        --version) VERSION="$2"; shift 2 ;;
        *) usage ;;
    esac
done
[ -n "$CA_BUNDLE" ] && [ -f "$CA_BUNDLE" ] || { echo "build-deb: --ca-bundle FILE is required" >&2; exit 2; }
if [ -z "$VERSION" ]; then
    VERSION="$(sed -n 's/^COURIER_VERSION:STRING=//p' "$BUILD/CMakeCache.txt")"
fi
[[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "build-deb: bad version '$VERSION'" >&2; exit 2; }
BIN="$BUILD/bin"
for program in sqlcourier courierwatch courierctl; do
    [ -x "$BIN/$program" ] || { echo "build-deb: $BIN/$program is missing" >&2; exit 1; }
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/courier-deb.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
PKG="$WORK/root"
LIB="$PKG/usr/lib/talvero"
DOC="$PKG/usr/share/doc/sqlcourier"

install -d -m 0755 "$LIB/agent" "$LIB/monitor" "$LIB/tools" "$PKG/usr/sbin" \
    "$PKG/lib/systemd/system" "$PKG/usr/share/polkit-1/rules.d" "$PKG/usr/share/sqlcourier" \
    "$DOC" "$PKG/usr/share/man/man8" "$PKG/DEBIAN"

# The programs keep their sibling layout (each finds ca-bundle.crt and the other's
# version file from the folder it runs from); the PATH gets links to them.
put_program() {
    install -m 0755 "$BIN/$1" "$2/$1"
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$2/$1"
}
put_program sqlcourier "$LIB/agent"
put_program courierwatch "$LIB/monitor"
put_program courierctl "$LIB/tools"
printf '%s\n' "$VERSION" >"$LIB/agent/VERSION_agent"
printf '%s\n' "$VERSION" >"$LIB/monitor/VERSION_monitor"
install -m 0644 "$CA_BUNDLE" "$LIB/ca-bundle.crt"
chmod 0644 "$LIB/agent/VERSION_agent" "$LIB/monitor/VERSION_monitor"
ln -s ../lib/talvero/agent/sqlcourier "$PKG/usr/sbin/sqlcourier"
ln -s ../lib/talvero/monitor/courierwatch "$PKG/usr/sbin/courierwatch"
ln -s ../lib/talvero/tools/courierctl "$PKG/usr/sbin/courierctl"

install -m 0644 "$ROOT/packaging/systemd/VARNAgent.service" "$ROOT/packaging/systemd/VARNMonitor.service" \
    "$PKG/lib/systemd/system/"
install -m 0644 "$ROOT/packaging/polkit/50-talvero-courier.rules" "$PKG/usr/share/polkit-1/rules.d/"
install -m 0644 "$SRC/config.ini.template" "$PKG/usr/share/sqlcourier/"

install -m 0644 "$SRC/copyright" "$DOC/copyright"
install -d -m 0755 "$PKG/usr/share/lintian/overrides"
install -m 0644 "$SRC/lintian-overrides" "$PKG/usr/share/lintian/overrides/sqlcourier"
install -m 0644 "$ROOT/docs/deploy.md" "$DOC/deploy.md"
sed -e "s/@VERSION@/$VERSION/g" -e "s/@DATE@/$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}")/" \
    "$SRC/changelog" | gzip -9n >"$DOC/changelog.gz"
for page in "$SRC"/man/*.8; do
    gzip -9n <"$page" >"$PKG/usr/share/man/man8/$(basename "$page").gz"
done
chmod 0644 "$DOC/changelog.gz" "$PKG"/usr/share/man/man8/*.gz

# Dependencies from what the programs link.
mkdir -p "$WORK/debian"
printf 'Source: sqlcourier\n\nPackage: sqlcourier\nArchitecture: any\n' >"$WORK/debian/control"
shlibs="$(cd "$WORK" && dpkg-shlibdeps -O -e"$LIB/agent/sqlcourier" -e"$LIB/monitor/courierwatch" \
    -e"$LIB/tools/courierctl" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$shlibs" ] || { echo "build-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

installed_size="$(du -sk --exclude=DEBIAN "$PKG" | cut -f1)"
sed -e "s/@VERSION@/$VERSION/" -e "s/@SHLIBS@/$shlibs/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
    "$SRC/control.in" >"$PKG/DEBIAN/control"
for script in postinst prerm postrm; do
    install -m 0755 "$SRC/$script" "$PKG/DEBIAN/$script"
done
(cd "$PKG" && find . -path ./DEBIAN -prune -o -type f -print0 | sort -z | xargs -0 md5sum | sed 's|  \./|  |') \
    >"$PKG/DEBIAN/md5sums"
chmod 0644 "$PKG/DEBIAN/control" "$PKG/DEBIAN/md5sums"

mkdir -p "$OUT"
deb="$(cd "$OUT" && pwd)/sqlcourier_${VERSION}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$PKG" "$deb" >/dev/null
echo "$deb"
