#!/bin/sh
# Packs the Windows programs: a .zip (atualiza.exe, the window; atualiza-cli.exe, the command
# line; LEIA-ME.txt) and a 64-bit installer of the same files.
#   pack.sh WINDOW_EXE CLI_EXE VERSION OUTDIR PATH_EXE   (PATH_EXE: the installer's PATH editor)
set -eu
window_exe=$1
cli_exe=$2
version=$3
out=$4
path_exe=$5
here=$(cd "$(dirname "$0")" && pwd)
stage="$out/atualiza-$version-windows-x64"
rm -rf "$stage"
mkdir -p "$stage"
cp "$window_exe" "$stage/atualiza.exe"
cp "$cli_exe" "$stage/atualiza-cli.exe"
# Notepad reads CRLF lines best.
sed 's/$/\r/' "$here/LEIA-ME.txt" >"$stage/LEIA-ME.txt"
rm -f "$stage.zip"
(cd "$out" && zip -q -9 -r "$(basename "$stage").zip" "$(basename "$stage")")
makensis -V2 -WX -DVERSION="$version" -DSOURCE="$stage" -DPATHTOOL="$path_exe" \
    -DOUTFILE="$out/atualiza-$version-setup-x64.exe" "$here/atualiza.nsi"
ls -l "$stage.zip" "$out/atualiza-$version-setup-x64.exe"
