#!/usr/bin/env bash
# Installs the build into a staging folder and builds the Debian package, then checks
# what they hold, what Debian's own checks say of the package, that installing and
# purging it leaves nothing behind, and how far the user unit is sandboxed.
# Usage: test_package.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

installed=(usr/bin/qv-driver usr/bin/qv-ctl usr/lib/udev/rules.d/70-qv-driver.rules
           usr/lib/systemd/user/qv-driver.service usr/lib/systemd/user/qv-driver.socket
           usr/share/man/man1/qv-driver.1.gz usr/share/man/man1/qv-ctl.1.gz
           usr/share/doc/qv-driver/copyright usr/share/doc/qv-driver/changelog.gz)

DESTDIR="$stage/root" cmake --install "$build" > /dev/null
for file in "${installed[@]}"; do
  test -e "$stage/root/$file" || { echo "not installed: $file"; exit 1; }
done
test ! -e "$stage/root/usr/bin/qv-driver-sim" || { echo "the simulator must not be installed"; exit 1; }

# The client links the wire schema and the device table, nothing of the service.
if ldd "$stage/root/usr/bin/qv-ctl" | grep -Eq 'libhidapi|libudev|libpulse|libX11|libfftw'; then
  echo "qv-ctl links libraries of the service: $(ldd "$stage/root/usr/bin/qv-ctl")"; exit 1
fi

# The units as a user's systemd reads them; the command pointed at the staged executable,
# since verify wants to see it.
unit="$stage/root/usr/lib/systemd/user/qv-driver.service"
grep -qx 'ExecStart=/usr/bin/qv-driver' "$unit" || { echo "unexpected ExecStart"; exit 1; }
mkdir -p "$stage/verify" "$stage/runtime"
chmod 700 "$stage/runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$stage/root/usr/bin/|" "$unit" > "$stage/verify/qv-driver.service"
cp "$stage/root/usr/lib/systemd/user/qv-driver.socket" "$stage/verify/"
XDG_RUNTIME_DIR="$stage/runtime" systemd-analyze --user verify --man=no "$stage/verify/qv-driver.socket" \
  "$stage/verify/qv-driver.service"

# The rule asks the users' service managers for the service, and names it right.
grep -q 'ENV{SYSTEMD_USER_WANTS}+="qv-driver.service"' "$stage/root/usr/lib/udev/rules.d/70-qv-driver.rules" ||
  { echo "the udev rule does not start the service"; exit 1; }

# Its exposure, as `systemd-analyze security` scores it from the file: 2.5 at most. Skipped
# where this systemd cannot score a unit file.
exposure_goal=2.5
report=$(XDG_RUNTIME_DIR="$stage/runtime" systemd-analyze security --user --offline=true "$stage/verify/qv-driver.service" 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for qv-driver.service: \([0-9.]*\).*/\1/p' <<< "$report")
if [ -z "$score" ]; then
  echo "unit exposure: not scored here ($(tail -n 1 <<< "$report"))"
elif awk -v s="$score" -v goal="$exposure_goal" 'BEGIN { exit !(s > goal) }'; then
  echo "unit exposure $score is above $exposure_goal:"; echo "$report"; exit 1
else
  echo "unit exposure: $score"
fi

(cd "$build" && cpack -G DEB -B "$stage/package" > /dev/null)
deb=$(ls "$stage"/package/*.deb)
contents=$(dpkg-deb -c "$deb")
for file in "${installed[@]}"; do
  grep -q " ./$file\$" <<< "$contents" || { echo "package lacks $file"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libhidapi-hidraw0 libudev1 libpulse0 libfftw3-single3 libx11-6 libxdamage1 libxrandr2 libxcb-shm0 libpipewire-0.3-0 libsystemd0 libgrpc++1.51 libprotobuf32 libtomlplusplus3; do
  grep -q "$library" <<< "$depends" || { echo "package does not depend on $library: $depends"; exit 1; }
done

# Debian's checks: no errors. The warnings and notes left are explained in the README.
lintian_report=$(lintian --display-info "$deb" 2>&1) || true
if grep -q '^E: ' <<< "$lintian_report"; then
  echo "lintian reports errors:"; echo "$lintian_report"; exit 1
fi
echo "lintian: ${lintian_report:-no tags}"

# Installed into a throwaway root and purged, it leaves nothing behind. No maintainer
# script runs: the package has none.
root="$stage/dpkg-root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
touch "$admin/status"
# The root has no other package: its dependencies are missing, which dpkg says at length.
dpkg --root="$root" --force-depends --install "$deb" > "$stage/dpkg.log" 2>&1 || { cat "$stage/dpkg.log"; exit 1; }
for file in "${installed[@]}"; do
  test -e "$root/$file" || { echo "dpkg did not install $file"; exit 1; }
done
dpkg --root="$root" --purge qv-driver > /dev/null
left=$(find "$root" -mindepth 1 -not -path "$admin" -not -path "$admin/*" -not -path "$root/var/lib" -not -path "$root/var")
test -z "$left" || { echo "left behind after purge:"; echo "$left"; exit 1; }
if grep -q '^Package: qv-driver$' "$admin/status"; then
  echo "still known to dpkg after purge"; exit 1
fi

echo "package: $(basename "$deb"), depends: $depends"
