#!/bin/sh
# Packs the Windows command line: a .zip (atualiza.exe and LEIA-ME.txt) and a 64-bit installer.
#   pack.sh ATUALIZA_EXE VERSION OUTDIR PATH_EXE   (PATH_EXE: the installer's PATH editor)
set -eu
exe=$1
version=$2
out=$3
path_exe=$4
here=$(cd "$(dirname "$0")" && pwd)
stage="$out/atualiza-$version-windows-x64"
rm -rf "$stage"
mkdir -p "$stage"
cp "$exe" "$stage/atualiza.exe"
# Notepad reads CRLF lines best.
sed 's/$/\r/' "$here/LEIA-ME.txt" >"$stage/LEIA-ME.txt"
rm -f "$stage.zip"
(cd "$out" && zip -q -9 -r "$(basename "$stage").zip" "$(basename "$stage")")
makensis -V2 -WX -DVERSION="$version" -DSOURCE="$stage" -DPATHTOOL="$path_exe" \
    -DOUTFILE="$out/atualiza-$version-setup-x64.exe" "$here/atualiza.nsi"
ls -l "$stage.zip" "$out/atualiza-$version-setup-x64.exe"
