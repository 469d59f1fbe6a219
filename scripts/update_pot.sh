#!/usr/bin/env bash
# Extracts the program's texts into po/mailvane.pot and merges them into every po/<lang>.po;
# then translate what msgmerge marked new or fuzzy. Needs gettext.
set -euo pipefail
cd "$(dirname "$0")/.."
xgettext --language=C++ --from-code=UTF-8 --keyword=_ --keyword=wxTRANSLATE \
  --keyword=wxPLURAL:1,2 --package-name=mailvane --package-version=2.0.0 \
  --msgid-bugs-address= --sort-by-file --no-location --omit-header -o po/mailvane.pot \
  $(ls src/mailvane/*.cpp src/monitor/*.cpp src/settings/*.cpp 2>/dev/null)
for po in po/*.po; do
  [[ -e $po ]] && msgmerge --quiet --update --backup=none --no-location "$po" po/mailvane.pot
done
