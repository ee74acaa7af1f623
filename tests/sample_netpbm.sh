#!/bin/sh
# The sample frame read by netpbm's sgitopnm, which checks the header's pixel range
# (pixmin at bytes 12-15, pixmax at 16-19): a 160 x 120 PPM of 16-bit samples whose
# top-left pixel is the white bar.
#
#   sample_netpbm.sh <bars.sgi>
#
# Exits 77 (skipped) without netpbm.
command -v sgitopnm >/dev/null 2>&1 || { echo "sgitopnm not installed (netpbm): skipped"; exit 77; }
ppm=$(mktemp) || exit 1
trap 'rm -f "$ppm"' EXIT
sgitopnm "$1" >"$ppm" 2>"$ppm.err" || { echo "sgitopnm refused $1: $(cat "$ppm.err")"; rm -f "$ppm.err"; exit 1; }
rm -f "$ppm.err"
# "P6\n160 120\n65535\n", then R, G and B of the first pixel at 65535.
want=50360a313630203132300a36353533350affffffffffff
got=$(od -An -tx1 -N23 "$ppm" | tr -d ' \n')
[ "$got" = "$want" ] || { echo "sgitopnm gives $got, want $want"; exit 1; }
[ "$(wc -c <"$ppm")" -eq $((17 + 160 * 120 * 6)) ] || { echo "sgitopnm gives $(wc -c <"$ppm") bytes"; exit 1; }
echo "sgitopnm reads $1: 160x120, maxval 65535"
