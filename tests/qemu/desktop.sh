#!/bin/sh
# The guest's side of tests/qemu/run --desktop (run by /init): input-host on a desktop's kernel,
# with the kernel's own drivers (usbhid, wacom), evdev and uinput loaded. Each step prints
# "E2E: ..." markers on the console; "E2E: wait NAME" waits for the host's "go" (the host has
# plugged, driven or unplugged the tablet meanwhile). Event lines go to ttyS1.
export PATH=/bin
for m in hid usbhid hid-generic wacom evdev uinput; do
	insmod "/lib/modules/${m}.ko" || echo "E2E: error: insmod ${m} failed"
done
cd /opt/wacom/bin
export LD_LIBRARY_PATH=/opt/wacom/bin
HOST="./input-host --add-on /opt/wacom/bin/wacom_tablet.so"

wait_host() {
	echo "E2E: wait $1"
	read -r line </dev/console
}
tablet_dir() {
	for d in /sys/bus/usb/devices/*; do
		[ "$(cat "$d/idVendor" 2>/dev/null)" = 056a ] && echo "$d" && return 0
	done
	return 1
}
tablet_node() {
	d=$(tablet_dir) || return 1
	printf '/dev/bus/usb/%03d/%03d' "$(cat "$d/busnum")" "$(cat "$d/devnum")"
}
# The driver of the tablet's interface 0 (none, or gone).
driver() {
	d=$(tablet_dir) || { echo gone; return; }
	i="/sys/bus/usb/devices/$(basename "$d"):1.0/driver"
	if [ -e "$i" ]; then basename "$(readlink "$i")"; else echo none; fi
}
# Waits (up to $2 tenths of a second) until the interface's driver is $1; prints the tenths waited.
wait_driver() {
	n=0
	while [ "$(driver)" != "$1" ] && [ $n -lt "$2" ]; do sleep 0.1; n=$((n + 1)); done
	echo $n
}
kernel_event_node() {
	for e in /sys/class/input/event*; do
		case "$(readlink -f "$e")" in *virtual*) continue ;; esac
		[ "$(cat "$e/device/name" 2>/dev/null)" = "Wacom Penpartner Pen" ] && echo "/dev/input/$(basename "$e")" && return 0
	done
	return 1
}
wait_for() { # wait_for FILE PATTERN TENTHS
	n=0
	while ! grep -q "$2" "$1" 2>/dev/null && [ $n -lt "$3" ]; do sleep 0.1; n=$((n + 1)); done
	grep -q "$2" "$1" 2>/dev/null
}
# start_host LOG ARGS...: input-host in the background, its standard error in LOG and on the console.
start_host() {
	log=$1
	shift
	: >"$log"
	$HOST "$@" >/dev/null 2>"$log" &
	HOST_PID=$!
}
show() { sed "s/^/E2E: $1: /" "$2"; }

echo "E2E: ready"

# --- The kernel's driver: what it makes of the session --------------------------------------
wait_host plugged-kernel
n=0
while ! ev=$(kernel_event_node) && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
echo "E2E: kernel device ${ev:-none} driver $(driver)"
./guesttool evread "$ev" kernel >/dev/ttyS1 &
reader=$!
wait_host drive-kernel
sleep 0.5
kill $reader
echo "E2E: done kernel"

# --- input-host --uinput on a fresh tablet ---------------------------------------------------
wait_host plugged-uinput
n=0
while ! node=$(tablet_node) && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
n=0
while [ "$(driver)" != usbhid ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
echo "E2E: tablet ${node} driver $(driver)"
start_host /tmp/uinput.log --uinput --device 056a:0000
if wait_for /tmp/uinput.log "is the input device" 100; then
	uev=$(sed -n 's/.* at \(\/dev\/input\/event[0-9]*\)$/\1/p' /tmp/uinput.log | head -n1)
fi
echo "E2E: uinput device ${uev:-none} driver $(driver)"
./guesttool evread "${uev:-/dev/null}" uinput >/dev/ttyS1 &
reader=$!
wait_host drive-uinput
sleep 0.5
kill $reader
show host /tmp/uinput.log
echo "E2E: done uinput"

# --- Giving the tablet back -----------------------------------------------------------------
# Without a watchdog: a process that took the interface with the disconnect-claim ioctl and is
# killed leaves the tablet with no driver at all (the kernel does not bind one again).
node=$(tablet_node)
echo "E2E: handback SIGKILL before=$(driver)"
kill -KILL $HOST_PID
wait $HOST_PID
echo "E2E: handback SIGKILL tenths=$(wait_driver usbhid 50) after=$(driver)"
show killed /tmp/uinput.log
./guesttool claim "$node" 0 >/tmp/claim.log 2>&1 &
claimer=$!
wait_for /tmp/claim.log claimed 50
kill -KILL $claimer
wait $claimer
echo "E2E: control disconnect-claim SIGKILL tenths=$(wait_driver usbhid 20) after=$(driver)"
./guesttool connect "$node" 0
echo "E2E: control reconnected tenths=$(wait_driver usbhid 20) after=$(driver)"

start_host /tmp/abort.log --device 056a:0000
wait_for /tmp/abort.log "taking" 100
echo "E2E: handback SIGABRT before=$(driver)"
kill -ABRT $HOST_PID
wait $HOST_PID
echo "E2E: handback SIGABRT tenths=$(wait_driver usbhid 50) after=$(driver)"
show abort /tmp/abort.log

start_host /tmp/term.log --device 056a:0000
wait_for /tmp/term.log "taking" 100
echo "E2E: handback SIGTERM before=$(driver)"
kill -TERM $HOST_PID
wait $HOST_PID
echo "E2E: handback SIGTERM status=$? tenths=$(wait_driver usbhid 50) after=$(driver)"
show term /tmp/term.log

# --- Another user; the node's mode changed -------------------------------------------------
node=$(tablet_node)
chmod 0600 "$node"
: >/tmp/user.log
./guesttool asuser 1000 1000 ./input-host --add-on /opt/wacom/bin/wacom_tablet.so >/dev/null 2>/tmp/user.log &
HOST_PID=$!
wait_for /tmp/user.log "cannot open" 100
echo "E2E: user refused lines=$(grep -c 'cannot open' /tmp/user.log) driver=$(driver)"
chmod 0666 "$node"
wait_for /tmp/user.log "taking" 100
echo "E2E: user after chmod driver=$(driver)"
kill -TERM $HOST_PID
wait $HOST_PID
echo "E2E: user status=$? tenths=$(wait_driver usbhid 50) after=$(driver)"
show user /tmp/user.log

# --- An interface another program claimed -----------------------------------------------------
./guesttool claim "$node" 0 >/tmp/claim.log 2>&1 &
claimer=$!
wait_for /tmp/claim.log claimed 50
echo "E2E: busy claimer driver=$(driver)"
start_host /tmp/busy.log --device 056a:0000 --trace-usb
wait_for /tmp/busy.log "held by another program" 100
sleep 3
echo "E2E: busy held lines=$(grep -c 'held by another program' /tmp/busy.log) claims=$(grep -c 'INTERRUPT_TRANSFER' /tmp/busy.log)"
kill $claimer
wait $claimer
wait_for /tmp/busy.log "is free now" 100
echo "E2E: busy freed lines=$(grep -c 'is free now' /tmp/busy.log) driver=$(driver)"
kill -TERM $HOST_PID
wait $HOST_PID
grep -v 'usbraw:' /tmp/busy.log | sed 's/^/E2E: busy: /'
echo "E2E: busy after=$(wait_driver usbhid 50) $(driver)"

# --- Many attaches with the kernel's drivers loaded -------------------------------------------
start_host /tmp/attach.log --trace-usb
wait_host attaches
kill -TERM $HOST_PID
wait $HOST_PID
echo "E2E: attaches taking=$(grep -c 'taking the USB device' /tmp/attach.log) setconf=$(grep -c 'SET_CONFIGURATION' /tmp/attach.log) warnings=$(dmesg | grep -c 'did not claim interface')"
dmesg | grep 'did not claim' | sed 's/^/E2E: dmesg: /'

# --- A recording forwarded to Linux input, at its own pace ------------------------------------
up() { cut -d' ' -f1 /proc/uptime; }
t0=$(up)
: >/tmp/replay.log
$HOST --uinput --replay /opt/wacom/rec/graphire.vusb >/dev/null 2>/tmp/replay.log &
HOST_PID=$!
wait_for /tmp/replay.log "is the input device" 100
rev=$(sed -n 's/.* at \(\/dev\/input\/event[0-9]*\)$/\1/p' /tmp/replay.log | head -n1)
./guesttool evread "${rev:-/dev/null}" replay >/dev/ttyS1 &
reader=$!
wait $HOST_PID
status=$?
t1=$(up)
sleep 0.3
kill $reader
show replay /tmp/replay.log
echo "E2E: replay status=${status} device=${rev:-none} from=${t0} to=${t1}"

echo "E2E: finished"
read -r line </dev/console
poweroff -f
