#!/usr/bin/env bash
# Checks the udev rules (dist/udev/60-vantorium.rules.in, as built) with
# udevadm test on devices that umockdev makes up: the family's devices (by
# their link interface, and by a model's product id) and the i.MX boot ROM get
# the plugdev mode and the seat's access, and devices of the same vendor id
# that are not the family's get nothing from the rules.
#   udev_rules_test.sh RULES_FILE VENDOR_ID
# Runs udevadm in a mount namespace of its own, with the rules as the only
# local rules and /run on a tmpfs, so that it reads and writes nothing of the
# machine's udev. Exit 77 (skipped) when udevadm, umockdev-run or a mount
# namespace is not available.
set -euo pipefail
RULES=$(realpath "$1")
VID=$(tr 'A-F' 'a-f' <<<"$2")
command -v udevadm >/dev/null || { echo "SKIP: no udevadm (Debian package udev)"; exit 77; }
command -v umockdev-run >/dev/null || { echo "SKIP: no umockdev-run"; exit 77; }
unshare -m --propagation private true 2>/dev/null || { echo "SKIP: no mount namespace"; exit 77; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Little-endian hexadecimal of a 16-bit id given as four hex digits.
le16() { echo "${1:2:2}${1:0:2}"; }

# A umockdev description of a USB device BUS-PORT with vendor and product id
# and one interface of the given class, subclass and protocol (hex bytes).
#   usb_device NAME PORT VID PID CLASS SUBCLASS PROTOCOL
usb_device() {
  local name=$1 port=$2 vid=$3 pid=$4 class=$5 sub=$6 proto=$7
  # Device, configuration, interface and two bulk endpoint descriptors: what
  # the kernel's "descriptors" file holds, from which usb_id lists the
  # interfaces.
  local descriptors="1201000200000040$(le16 "$vid")$(le16 "$pid")000101020301"
  descriptors+="0902200001010080320904000002${class}${sub}${proto}00"
  descriptors+="0705810240000007050102400000"
  cat >"$TMP/$name.umockdev" <<DEV
P: /devices/pci0000:00/0000:00:14.0/usb1/1-$port
N: bus/usb/001/00$port
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/00$port
E: BUSNUM=001
E: DEVNUM=00$port
E: PRODUCT=$vid/$pid/100
A: idVendor=$vid
A: idProduct=$pid
A: bDeviceClass=00
A: bcdDevice=0100
A: bNumInterfaces= 1
A: bConfigurationValue=1
A: busnum=1
A: devnum=$port
A: manufacturer=Test
A: product=$name
A: serial=40F5849A
H: descriptors=$descriptors

P: /devices/pci0000:00/0000:00:14.0/usb1/1-$port/1-$port:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
A: bInterfaceClass=$class
A: bInterfaceSubClass=$sub
A: bInterfaceProtocol=$proto
A: bInterfaceNumber=00
A: bNumEndpoints=02
DEV
}

# udevadm test's report (rules applied, properties) for the device at sysfs
# path DEVPATH of the description NAME.
#   run_udev NAME DEVPATH
run_udev() {
  unshare -m --propagation private sh -c '
    mount -t tmpfs none /run && mkdir -p /etc/udev/rules.d && mount -t tmpfs none /etc/udev/rules.d &&
    cp "$1" /etc/udev/rules.d/60-vantorium.rules &&
    SYSTEMD_LOG_LEVEL=debug timeout 60 umockdev-run -d "$2" -- udevadm test "$3"' sh "$RULES" "$TMP/$1.umockdev" "$2" 2>&1
}

# Whether the rules gave the device the plugdev mode and the seat's access.
#   expect NAME DEVPATH granted|nothing
expect() {
  local name=$1 devpath=$2 want=$3 out
  out=$(run_udev "$name" "$devpath") || { fail "$name: udevadm test failed: $out"; return; }
  grep -q "Reading rules file: /etc/udev/rules.d/60-vantorium.rules" <<<"$out" ||
    { fail "$name: udevadm did not read the rules: $out"; return; }
  local applied=no tagged=no before=$failures
  grep -q "60-vantorium.rules:[0-9]* MODE 0660" <<<"$out" && applied=yes
  grep -q "^TAGS=.*:uaccess:" <<<"$out" && tagged=yes
  if [ "$want" = granted ]; then
    [ $applied = yes ] || fail "$name: the rules did not set mode 0660"
    [ $tagged = yes ] || fail "$name: no uaccess tag"
  else
    [ $applied = no ] || fail "$name: the rules set a mode: $(grep '60-vantorium.rules:[0-9]' <<<"$out")"
    [ $tagged = no ] || fail "$name: the uaccess tag was set"
    grep -q "60-vantorium.rules:[0-9]" <<<"$out" && fail "$name: a rule applied: $(grep '60-vantorium.rules:[0-9]' <<<"$out")"
  fi
  [ "$failures" -ne "$before" ] || echo "$name: $want"
}

USB=/sys/devices/pci0000:00/0000:00:14.0/usb1
# The family's devices: by the link interface (a product id of no model the
# rules list), and by a model's product id (VT-Gateway) whatever its interface.
usb_device family-interface 2 "$VID" 7f00 ff 88 10
expect family-interface "$USB/1-2" granted
usb_device family-model 3 "$VID" 0013 ff 00 00
expect family-model "$USB/1-3" granted
# The i.MX boot ROM by its exact ids, and its hidraw node.
usb_device imx-rom 4 1fc9 0130 03 00 00
cat >>"$TMP/imx-rom.umockdev" <<DEV

P: /devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/0003:1FC9:0130.0001
E: SUBSYSTEM=hid
E: HID_ID=0003:00001FC9:00000130

P: /devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/0003:1FC9:0130.0001/hidraw/hidraw0
N: hidraw0
E: SUBSYSTEM=hidraw
E: DEVNAME=/dev/hidraw0
DEV
expect imx-rom "$USB/1-4" granted
expect imx-rom "$USB/1-4/1-4:1.0/0003:1FC9:0130.0001/hidraw/hidraw0" granted
# Not the family: other products of the same vendor id (a HID device, and a
# vendor-specific one of another interface and no model's product id), the
# link interface under another vendor id, and another product of the boot
# ROM's vendor.
usb_device same-vendor-hid 5 "$VID" 0abc 03 00 00
expect same-vendor-hid "$USB/1-5" nothing
usb_device same-vendor-other 6 "$VID" 0014 ff 00 00
expect same-vendor-other "$USB/1-6" nothing
usb_device other-vendor 7 1234 0013 ff 88 10
expect other-vendor "$USB/1-7" nothing
usb_device rom-vendor-other 8 1fc9 0131 03 00 00
expect rom-vendor-other "$USB/1-8" nothing

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "udev rules: all cases as expected"
