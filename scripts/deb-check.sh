#!/usr/bin/env bash
# Builds the Debian package twice (this tree's version and one above it), runs lintian on
# it, and takes it through install, upgrade, removal and purge in a clean Debian root made
# here with debootstrap (never on this machine itself). Exits non-zero when anything fails.
#
# Usage: deb-check.sh BUILD_DIR   (a finished Linux build of this tree)
# Environment: DEB_CHECK_ROOT to keep the Debian root in a folder of your choice (it is
# made anew on every run), KEEP_DEBROOT=1 to keep it afterwards.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:?usage: deb-check.sh BUILD_DIR}" && pwd)"
cd "$ROOT"
if [ "$(id -u)" -ne 0 ]; then
    echo "deb-check: needs root (debootstrap, chroot)"
    echo "0 passed, 1 failed"
    exit 1
fi

PACKAGES=(debootstrap lintian dpkg-dev fakeroot binutils)
missing=()
for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "deb-check: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/courier-debcheck.XXXXXX")"
DEBROOT="${DEB_CHECK_ROOT:-$WORK/root}"
cleanup() {
    umount "$DEBROOT/proc" 2>/dev/null || true
    if [ "${KEEP_DEBROOT:-0}" = 1 ]; then
        echo "deb-check: Debian root kept in $DEBROOT"
    else
        rm -rf "$DEBROOT"
    fi
    [ "${KEEP_DEBROOT:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check "what" command...
    local what="$1"
    shift
    if "$@"; then
        echo "PASS  $what"
        passed=$((passed + 1))
    else
        echo "FAIL  $what"
        failed=$((failed + 1))
    fi
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

# --- the packages ------------------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/ca.key" -out "$WORK/ca.crt" -days 2 \
    -subj "/CN=Courier package test CA" >/dev/null 2>&1
version="$(sed -n 's/^COURIER_VERSION:STRING=//p' "$BUILD/CMakeCache.txt")"
next="$(echo "$version" | awk -F. '{printf "%d.%d.%d", $1, $2, $3 + 1}')"
first="$(bash scripts/build-deb.sh "$BUILD" "$WORK/out" --ca-bundle "$WORK/ca.crt")"
second="$(bash scripts/build-deb.sh "$BUILD" "$WORK/out" --ca-bundle "$WORK/ca.crt" --version "$next")"
echo "deb-check: built $(basename "$first") and $(basename "$second")"

lintian_out="$WORK/lintian.txt"
lintian --fail-on error,warning --allow-root "$first" >"$lintian_out" 2>&1 || true
cat "$lintian_out"
check "lintian reports no error or warning" bash -c "! grep -qE '^(E|W): ' '$lintian_out'"

# --- a clean Debian root -------------------------------------------------------------
# The same mirror and release this machine's apt uses.
mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)"
[ -n "$mirror" ] || mirror="$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list)"
suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
echo "deb-check: debootstrap $suite into $DEBROOT"
rm -rf "$DEBROOT"
if ! debootstrap --variant=minbase "$suite" "$DEBROOT" "$mirror" >"$WORK/debootstrap.log" 2>&1; then
    tail -n 20 "$WORK/debootstrap.log"
    echo "FAIL  debootstrap"
    failed=$((failed + 1))
    finish
fi
cp /etc/resolv.conf "$DEBROOT/etc/resolv.conf"
# Nothing is started inside the root: there is no init there.
printf '#!/bin/sh\nexit 101\n' >"$DEBROOT/usr/sbin/policy-rc.d"
chmod 0755 "$DEBROOT/usr/sbin/policy-rc.d"
mount -t proc proc "$DEBROOT/proc"
in_root() { chroot "$DEBROOT" "$@"; }
apt_in_root() { in_root env DEBIAN_FRONTEND=noninteractive apt-get -qq -o=Dpkg::Use-Pty=0 "$@"; }

# systemd (for systemd-analyze) and the package's dependencies come first, so that the
# snapshot below holds everything but the package itself.
deps="$(dpkg-deb -f "$first" Depends | sed -e 's/([^)]*)//g' -e 's/,/ /g')"
apt_in_root update
apt_in_root install -y --no-install-recommends systemd man-db $deps >"$WORK/deps.log" 2>&1 ||
    { tail -n 20 "$WORK/deps.log"; echo "FAIL  dependencies in the Debian root"; failed=$((failed + 1)); finish; }
cp "$first" "$second" "$DEBROOT/tmp/"

snapshot() {
    in_root find / -xdev \( -path /proc -o -path /dev -o -path /run -o -path /tmp -o -path /var/log \
        -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune -o -print | sort
    in_root getent passwd | sort
    in_root getent group | sort
}
snapshot >"$WORK/before.txt"

# --- install -------------------------------------------------------------------------
in_root dpkg -i "/tmp/$(basename "$first")" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; echo "FAIL  dpkg -i"; failed=$((failed + 1)); finish; }
check "the maintainer scripts print nothing on install" \
    bash -c "! grep -vE '^(Selecting|\(Reading|Preparing|Unpacking|Setting up|Processing triggers)' '$WORK/install.log' | grep -q ."

stat_of() { in_root stat -c '%U:%G %a' "$1"; }
check "the service account is a system user without a login shell" \
    bash -c "chroot '$DEBROOT' getent passwd talvero | awk -F: '\$3 < 1000 && \$7 == \"/usr/sbin/nologin\"' | grep -q ."
check "the data folder belongs to the account, mode 0700" [ "$(stat_of /var/lib/Talvero/Agent)" = "talvero:talvero 700" ]
check "config.ini belongs to the account, mode 0600" [ "$(stat_of /etc/talvero/config.ini)" = "talvero:talvero 600" ]
check "the data folder's config.ini is the one in /etc" \
    [ "$(in_root readlink /var/lib/Talvero/Agent/config.ini)" = /etc/talvero/config.ini ]
check "config.ini has a status key of this machine's own" \
    bash -c "grep -qE '^status_key = [0-9a-f]{64}\$' '$DEBROOT/etc/talvero/config.ini'"
check "the programs are on the PATH" \
    in_root sh -c 'command -v sqlcourier && command -v courierwatch && command -v courierctl' >/dev/null
check "the version files say $version" \
    bash -c "[ \"\$(cat '$DEBROOT/usr/lib/talvero/agent/VERSION_agent' '$DEBROOT/usr/lib/talvero/monitor/VERSION_monitor')\" = \"$version
$version\" ]"
check "the installation folder belongs to root and is not writable by the account" \
    [ "$(stat_of /usr/lib/talvero) $(stat_of /usr/lib/talvero/agent)" = "root:root 755 root:root 755" ]
check "both units are enabled" \
    test -L "$DEBROOT/etc/systemd/system/multi-user.target.wants/VARNAgent.service" -a \
         -L "$DEBROOT/etc/systemd/system/multi-user.target.wants/VARNMonitor.service"
check "the units pass systemd-analyze verify" \
    in_root systemd-analyze verify /lib/systemd/system/VARNAgent.service /lib/systemd/system/VARNMonitor.service
check "the polkit rule is where polkit reads packaged rules" \
    test -f "$DEBROOT/usr/share/polkit-1/rules.d/50-talvero-courier.rules"
# The installed agent, run as its unit runs it, finds its configuration, CA bundle and
# data folder from the package's layout and ends in order on an interrupt.
check "the installed agent starts as the account and ends on an interrupt" \
    in_root runuser -u talvero -- env ALLUSERSPROFILE=/var/lib timeout --preserve-status -s INT 3 /usr/sbin/sqlcourier
check "the agent's log is in the data folder" \
    bash -c "grep -q 'application shutdown' '$DEBROOT/var/lib/Talvero/Agent/agent.log'"
check "courierctl config reads the installed configuration and masks the key" \
    bash -c "chroot '$DEBROOT' courierctl config | grep -q '\"get_status_key\": \"\*\*\*\*'"

# The maintainer scripts again: silent, and nothing changes.
state() { in_root sh -c 'ls -lnR /etc/talvero /var/lib/Talvero /etc/systemd/system; sha256sum /etc/talvero/config.ini; getent passwd talvero'; }
state >"$WORK/state1.txt"
again="$(in_root env DPKG_MAINTSCRIPT_PACKAGE=sqlcourier DPKG_MAINTSCRIPT_NAME=postinst \
    /var/lib/dpkg/info/sqlcourier.postinst configure "$version" 2>&1)"
state >"$WORK/state2.txt"
[ -z "$again" ] || printf '%s\n' "$again"
check "postinst run again prints nothing" [ -z "$again" ]
check "postinst run again changes nothing" diff "$WORK/state1.txt" "$WORK/state2.txt"

# --- upgrade: an administrator's config.ini stays byte for byte -------------------------
printf '\n[db1]\nid = 7\npassword = p\xc3\xa9ss\ndb_host = sqlhost,1444\n' >>"$DEBROOT/etc/talvero/config.ini"
before_sum="$(sha256sum <"$DEBROOT/etc/talvero/config.ini")"
in_root dpkg -i "/tmp/$(basename "$second")" >"$WORK/upgrade.log" 2>&1 ||
    { cat "$WORK/upgrade.log"; echo "FAIL  upgrade"; failed=$((failed + 1)); finish; }
check "the upgrade keeps config.ini byte-identical" [ "$(sha256sum <"$DEBROOT/etc/talvero/config.ini")" = "$before_sum" ]
check "the upgrade keeps config.ini's owner and mode" [ "$(stat_of /etc/talvero/config.ini)" = "talvero:talvero 600" ]
check "the upgrade installed version $next" \
    bash -c "[ \"\$(cat '$DEBROOT/usr/lib/talvero/agent/VERSION_agent')\" = '$next' ] && chroot '$DEBROOT' dpkg-query -W -f='\${Version}' sqlcourier | grep -qx '$next'"
check "the upgrade prints nothing of its own" \
    bash -c "! grep -vE '^(\(Reading|Preparing|Unpacking|Setting up|Processing triggers)' '$WORK/upgrade.log' | grep -q ."

# --- removal keeps the configuration and the data; a purge removes them ----------------
in_root dpkg --remove sqlcourier >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log"; failed=$((failed + 1)); finish; }
check "removal takes the programs and keeps config.ini and the data folder" \
    test ! -e "$DEBROOT/usr/lib/talvero/agent/sqlcourier" -a -f "$DEBROOT/etc/talvero/config.ini" -a \
         -f "$DEBROOT/var/lib/Talvero/Agent/agent.log"
in_root dpkg --purge sqlcourier >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; failed=$((failed + 1)); finish; }
snapshot >"$WORK/after.txt"
# What a purge may leave: the system account and its group (Debian keeps system users, as
# files they own may still exist and their ids must not go to a new account).
diff "$WORK/before.txt" "$WORK/after.txt" >"$WORK/purge.diff" || true
purge_leaves_only_the_account() {
    if grep '^[<>]' "$WORK/purge.diff" | grep -qvE '^> talvero:x:'; then
        cat "$WORK/purge.diff"
        return 1
    fi
}
check "a purge leaves only the account and its group" purge_leaves_only_the_account
finish
