#!/usr/bin/env bash
# Installs the build into a staging folder and builds the Debian package, then checks
# what they hold. Usage: test_package.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/root" cmake --install "$build" > /dev/null
for file in usr/bin/qv-driver usr/lib/udev/rules.d/70-qv-driver.rules usr/lib/systemd/user/qv-driver.service; do
  test -e "$stage/root/$file" || { echo "not installed: $file"; exit 1; }
done
test ! -e "$stage/root/usr/bin/qv-driver-sim" || { echo "the simulator must not be installed"; exit 1; }

# The unit as a user's systemd reads it; its command pointed at the staged executable,
# since verify wants to see it.
unit="$stage/root/usr/lib/systemd/user/qv-driver.service"
grep -qx 'ExecStart=/usr/bin/qv-driver' "$unit" || { echo "unexpected ExecStart"; exit 1; }
mkdir -p "$stage/verify" "$stage/runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$stage/root/usr/bin/|" "$unit" > "$stage/verify/qv-driver.service"
XDG_RUNTIME_DIR="$stage/runtime" systemd-analyze --user verify --man=no "$stage/verify/qv-driver.service"

(cd "$build" && cpack -G DEB -B "$stage/package" > /dev/null)
deb=$(ls "$stage"/package/*.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/qv-driver ./usr/lib/udev/rules.d/70-qv-driver.rules ./usr/lib/systemd/user/qv-driver.service; do
  grep -q " $file\$" <<< "$contents" || { echo "package lacks $file"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libhidapi-hidraw0 libudev1 libpulse0 libfftw3-single3 libx11-6 libxdamage1 libxrandr2 libxcb-shm0 libpipewire-0.3-0 libsystemd0 libgrpc++1.51 libprotobuf32 libtomlplusplus3; do
  grep -q "$library" <<< "$depends" || { echo "package does not depend on $library: $depends"; exit 1; }
done
echo "package: $(basename "$deb"), depends: $depends"
