#!/usr/bin/env bash
# Makes the xls_form corpus: what the .xls reader's child writes for the
# committed .xls fixtures. Run from the repository root after a build.
set -euo pipefail
BIN=${1:-build/velmora}
mkdir -p fuzz/corpus/xls_form
for f in types_xlwt reviews_xlwt reviews_libreoffice; do
  "$BIN" --velmora-read-xls "tests/fixtures/$f.xls" > "fuzz/corpus/xls_form/$f"
done
