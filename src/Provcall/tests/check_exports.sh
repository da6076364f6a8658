#!/bin/sh
# check_exports.sh OBJDUMP DLL LIST: the DLL exports exactly the names in LIST (one per line, '#'
# comments), undecorated. Exit 77 (skipped) when the DLL has not been built.
objdump=$1 dll=$2 list=$3
[ -f "$dll" ] || { echo "not built: $dll"; exit 77; }
want=$(grep -v '^#' "$list" | sed '/^$/d' | sort)
have=$("$objdump" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^\t\[/ { print $NF; next } on && !/^\t/ { on = 0 }' | sort)
if [ "$want" = "$have" ]; then
  echo "$(echo "$have" | wc -l) exports as listed: $dll"
  exit 0
fi
echo "exports of $dll differ from $list (< missing, > extra):"
printf '%s\n' "$want" > /tmp/exports.want.$$; printf '%s\n' "$have" > /tmp/exports.have.$$
diff /tmp/exports.want.$$ /tmp/exports.have.$$
rm -f /tmp/exports.want.$$ /tmp/exports.have.$$
exit 1
