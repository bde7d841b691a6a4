#!/usr/bin/env bash
# Flashes a .hex through the LPC4078's boot ROM over the serial cable
# (UART0) with Debian's lpc21isp, after checking that the port is free.
#   scripts/flash-serial.sh PORT_CHECK HEX PORT BAUD CONTROL
# PORT_CHECK is speedlab-port-check; CONTROL=1 adds lpc21isp's -control
# (DTR resets the board, RTS holds P2.10 low). The board's ROM runs on its
# internal 12 MHz oscillator: lpc21isp is told 12000 kHz.
# Any refusal is one line and exit status 2; lpc21isp's own status passes.
set -euo pipefail

check=$1 hex=$2 port=$3 baud=$4 control=$5
refuse() {
  echo "flash-serial: $*"
  exit 2
}

[ -n "$port" ] || refuse "name the board's serial port: make flash-serial PORT=/dev/ttyUSB0"
[[ "$baud" =~ ^[1-9][0-9]*$ ]] || refuse "BAUD=$baud is not a rate; give one the boot ROM takes, e.g. BAUD=38400 or BAUD=115200"
case "$control" in
  "" | 0) options=() ;;
  1) options=(-control) ;;
  *) refuse "CONTROL=$control: give CONTROL=1 to reset the board through DTR and RTS, or leave it out" ;;
esac
command -v lpc21isp >/dev/null || refuse "lpc21isp is missing; scripts/install-deps.sh installs it (Debian package lpc21isp)"
[ -f "$hex" ] || refuse "$hex is missing; make firmware builds it"
[ -x "$check" ] || refuse "$check is missing; make flash-serial without HEX= builds it"
if ! problem=$("$check" "$port"); then
  refuse "$problem"
fi

echo "flash-serial: lpc21isp ${options[*]:+${options[*]} }$hex $port $baud 12000"
exec lpc21isp "${options[@]}" "$hex" "$port" "$baud" 12000
