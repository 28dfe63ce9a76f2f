#!/bin/sh
# Assembles PTX with ptxas for sm_75 (which takes sm_52 PTX); exit 77 (skipped) without ptxas.
ptxas="$1"
ptx="$2"
if [ ! -x "$ptxas" ]; then
  echo "ptxas not found: PTX check skipped"
  exit 77
fi
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
"$ptxas" -arch=sm_75 "$ptx" -o "$out"
