#!/usr/bin/env bash
# The message catalog is complete: every text that the sources mark for translation is in the
# template and has a German translation that is neither missing nor fuzzy.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xgettext --language=C++ --from-code=UTF-8 --keyword=_ --keyword=wxTRANSLATE \
  --keyword=wxPLURAL:1,2 --sort-by-file --no-location --omit-header -o "$work/current.pot" \
  $(ls src/mailvane/*.cpp src/monitor/*.cpp src/settings/*.cpp 2>/dev/null)
diff -u po/mailvane.pot "$work/current.pot" || { echo "po/mailvane.pot is stale: run scripts/update_pot.sh"; exit 1; }
for po in po/*.po; do
  msgcmp "$po" po/mailvane.pot
  untranslated=$(msgattrib --untranslated --no-obsolete "$po" | grep -c '^msgid' || true)
  fuzzy=$(msgattrib --only-fuzzy --no-obsolete "$po" | grep -c '^msgid' || true)
  # msgattrib prints the header entry along with any it selects.
  if ((untranslated > 1 || fuzzy > 1)); then
    echo "$po: untranslated or fuzzy entries"; msgattrib --untranslated "$po"; exit 1
  fi
done
echo "catalogs complete"
