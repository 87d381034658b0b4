#!/usr/bin/env bash
# Unpacks the package the build made (a .deb on Linux, the win64 zip on Windows), checks what it
# holds and what it must not hold, and runs the installed service against a small plant: an order
# dropped into the dispatch directory becomes an order file, and a quit file ends it with status 0.
# Usage: package_install_test.sh PACKAGE_DIR LIBSH_DIR SOURCE_DIR [EMULATOR...]
set -euo pipefail
pkg_dir=$1 libsh_dir=$2 src=$3
shift 3
emulator=("$@")

fail() { echo "FAIL: $*" >&2; exit 1; }

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
root="$t/root"
mkdir -p "$root"

shopt -s nullglob
debs=("$pkg_dir"/selvo_bridge_*.deb)
zips=("$pkg_dir"/selvo_bridge-*-win64.zip)
if ((${#zips[@]})); then
    pkg=${zips[0]}
    (cd "$root" && cmake -E tar xf "$pkg")
    home="$root/$(basename "$pkg" .zip)"
    exe="$home/selvo_bridge.exe"
    for f in selvo_bridge.exe kyr.exe selvo_bridge.hjson.example INSTALL.txt; do
        [ -f "$home/$f" ] || fail "$f is not in $(basename "$pkg")"
    done
    listing=$(cd "$root" && find . -type f)
    install_txt="$home/INSTALL.txt"
    installer_name="selvo_bridge-VERSION-setup.exe"
    # The plant's shared-memory library is found at the installation root on Windows.
    plant_lib_dest="$t/libsh64.dll"
    plant_lib_src="$libsh_dir/libsh64.dll"
elif ((${#debs[@]})); then
    pkg=${debs[0]}
    dpkg-deb -x "$pkg" "$root"
    exe="$root/usr/bin/selvo_bridge"
    for f in usr/bin/selvo_bridge usr/bin/kyr usr/lib/systemd/system/selvo_bridge.service \
             usr/share/doc/selvo_bridge/selvo_bridge.hjson.example \
             usr/share/doc/selvo_bridge/INSTALL; do
        [ -f "$root/$f" ] || fail "$f is not in $(basename "$pkg")"
    done
    grep -qx 'Restart=on-failure' "$root/usr/lib/systemd/system/selvo_bridge.service" ||
        fail "the systemd unit does not restart the service after a crash"
    grep -qx 'WorkingDirectory=/var/lib/selvo_bridge' "$root/usr/lib/systemd/system/selvo_bridge.service" ||
        fail "the systemd unit has no working directory"
    # The unit runs the service as a system user that the package makes, by maintainer scripts
    # that the shell reads.
    unit_user=$(sed -n 's/^User=//p' "$root/usr/lib/systemd/system/selvo_bridge.service")
    [ -n "$unit_user" ] && [ "$unit_user" != root ] || fail "the systemd unit runs the service as root"
    sysusers="$root/usr/lib/sysusers.d/selvo_bridge.conf"
    [ -f "$sysusers" ] || fail "the package declares no system user (usr/lib/sysusers.d/selvo_bridge.conf)"
    grep -Eq "^u[[:space:]]+$unit_user[[:space:]]" "$sysusers" ||
        fail "the package declares no user $unit_user, as which the unit runs the service"
    dpkg-deb -e "$pkg" "$t/control"
    for script in postinst prerm postrm; do
        [ -x "$t/control/$script" ] || fail "the package has no executable $script"
        sh -n "$t/control/$script" || fail "$script is not a shell script"
    done
    listing=$(dpkg-deb -c "$pkg")
    install_txt="$root/usr/share/doc/selvo_bridge/INSTALL"
    installer_name=$(basename "$pkg")
    plant_lib_dest=""
else
    fail "no package in $pkg_dir"
fi
if grep -qi 'libsh' <<<"$listing"; then
    fail "the package ships a shared-memory library: $(grep -i libsh <<<"$listing")"
fi
echo "installed $(basename "$pkg")"

# The install text names the version the installed program reports, in the package it tells to
# install, and keeps nothing of the build's placeholders; on Windows its lines end in CR LF.
version=$(LD_LIBRARY_PATH="$libsh_dir" "${emulator[@]}" "$exe" --version | tr -d '\r')
[ -n "$version" ] || fail "the installed program reports no version"
grep -qF "${installer_name/VERSION/$version}" "$install_txt" ||
    fail "$(basename "$install_txt") does not name ${installer_name/VERSION/$version}"
[[ "$(basename "$pkg")" == selvo_bridge[-_]"$version"[-_]* ]] ||
    fail "the package $(basename "$pkg") is not named after version $version"
if grep -q '@[A-Za-z_]*@' "$install_txt"; then
    fail "$(basename "$install_txt") keeps a placeholder: $(grep '@[A-Za-z_]*@' "$install_txt")"
fi
if ((${#zips[@]})) && grep -qv $'\r$' "$install_txt"; then
    fail "INSTALL.txt has lines that do not end in CR LF"
fi

# The package's life on a plant computer, by dpkg itself: installed over what an earlier version
# run as root left, installed again, enabled, removed and purged. It runs in a throw-away copy of
# this system, an overlay of its root in a mount namespace of the test's own that ends with it;
# that takes root.
lifecycle() {
    cat >"$t/lifecycle.sh" <<'LIFE'
set -euo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fail() { echo "FAIL: $*" >&2; exit 1; }
owner() { stat -c %U "$1"; }
wants=/etc/systemd/system/multi-user.target.wants/selvo_bridge.service
! getent passwd selvo_bridge >/dev/null || fail "this system has a user selvo_bridge already"
mkdir -p /var/lib/selvo_bridge /kyrsys/log /kyrsys/comm/dis_man
echo journal >/var/lib/selvo_bridge/selvo_bridge.journal
echo log >/kyrsys/log/selvo_bridge.log
echo order >/kyrsys/comm/dis_man/P1ZAKB1001.ord

dpkg -i /selvo_bridge.deb >/dev/null
entry=$(getent passwd selvo_bridge) || fail "installing made no user selvo_bridge"
IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
((uid > 0 && uid < 1000)) || fail "selvo_bridge is no system user (uid $uid)"
[ "$(getent group selvo_bridge | cut -d: -f3)" = "$gid" ] || fail "selvo_bridge has no group of its name"
[ "$home" = /var/lib/selvo_bridge ] || fail "the home of selvo_bridge is $home"
case "$shell" in */nologin | */false) ;; *) fail "selvo_bridge can log in (shell $shell)" ;; esac
[ "$(stat -c %U:%G:%a /var/lib/selvo_bridge)" = selvo_bridge:selvo_bridge:750 ] ||
    fail "the working folder is $(stat -c %U:%G:%a /var/lib/selvo_bridge)"
[ "$(owner /var/lib/selvo_bridge/selvo_bridge.journal)" = selvo_bridge ] ||
    fail "the journal of an earlier version is not the service's"
[ "$(owner /kyrsys/log/selvo_bridge.log)" = selvo_bridge ] ||
    fail "the log of an earlier version is not the service's"
[ "$(owner /kyrsys/log)" = root ] && [ "$(owner /kyrsys/comm/dis_man/P1ZAKB1001.ord)" = root ] ||
    fail "installing took the plant's folders or files"

dpkg -i /selvo_bridge.deb >/dev/null
[ "$(id -u selvo_bridge)" = "$uid" ] || fail "installing again changed the user"

systemctl enable selvo_bridge.service >/dev/null 2>&1
[ -L "$wants" ] || fail "systemctl enable made no link"
dpkg -r selvo_bridge >/dev/null
[ ! -L "$wants" ] || fail "the removed service is still enabled"
[ -f /var/lib/selvo_bridge/selvo_bridge.journal ] || fail "removing took the working folder"

dpkg -P selvo_bridge >/dev/null
[ ! -e /var/lib/selvo_bridge ] || fail "purging left the working folder"
[ -f /kyrsys/log/selvo_bridge.log ] && [ -f /kyrsys/comm/dis_man/P1ZAKB1001.ord ] ||
    fail "purging took the plant's data"
getent passwd selvo_bridge >/dev/null || fail "purging took the user, who may own plant files"
LIFE
    mkdir -p "$t/sys"
    # shellcheck disable=SC2016
    unshare --mount --propagation private bash -euo pipefail -c '
        sys=$1
        mount -t tmpfs tmpfs "$sys"
        mkdir "$sys/up" "$sys/work" "$sys/root"
        mount -t overlay overlay -o "lowerdir=/,upperdir=$sys/up,workdir=$sys/work" "$sys/root"
        [ "$2" = probe ] && exit 0
        mount --bind /proc "$sys/root/proc"
        mount --bind /dev "$sys/root/dev"
        cp "$2" "$sys/root/selvo_bridge.deb"
        cp "$3" "$sys/root/lifecycle.sh"
        chroot "$sys/root" bash /lifecycle.sh' _ "$t/sys" "$@"
}
if ((${#debs[@]})); then
    if [ "$(id -u)" -ne 0 ]; then
        echo "the package's life under dpkg not tried: it takes root"
    elif ! why=$(lifecycle probe 2>&1); then
        echo "the package's life under dpkg not tried: no overlay of the system here: $why"
    else
        lifecycle "$pkg" "$t/lifecycle.sh" || fail "the package's life under dpkg"
        echo "dpkg installed, removed and purged the package with its user as a plant needs"
    fi
fi

# A small plant, its installation root the test's own folder.
plant="$t/plant"
source "$src/tests/support/small_plant.sh"
small_plant "$plant" "$src" "recipe_defaults: { Variant: 1 }"
[ -n "$plant_lib_dest" ] && cp "$plant_lib_src" "$plant_lib_dest"
cp "$src/demo/files/P1ZAKB1001.xml" "$plant/export/P1ZAKB1001.xml_"
mv "$plant/export/P1ZAKB1001.xml_" "$plant/export/P1ZAKB1001.xml"

cd "$plant/work"
KYRSYS_ROOT="$t" LD_LIBRARY_PATH="$libsh_dir" "${emulator[@]}" "$exe" -c "$plant/work/selvo_bridge.hjson" \
    >"$t/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 120); do
    [ -f "$plant/dis_man/P1ZAKB1001.ord" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$t/out.txt"; fail "the service ended early"; }
    sleep 0.25
done
[ -f "$plant/dis_man/P1ZAKB1001.ord" ] || { cat "$t/out.txt"; fail "no order file after 30 s"; }
[ -f "$plant/export/archive/P1ZAKB1001.xml" ] || fail "the order was not archived"
touch "$plant/work/quit"
status=0
wait "$pid" || status=$?
cat "$t/out.txt"
[ "$status" -eq 0 ] || fail "the service ended with status $status"
grep -q 'exiting' "$t/log/selvo_bridge.log" || fail "the log has no 'exiting'"
echo "the installed service converted an order and stopped on its quit file"
