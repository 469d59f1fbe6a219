#!/usr/bin/env bash
# Renders the tray icon from its source data/mailvane.svg: data/mailvane.png (48 x 48, 8 bits per
# channel with alpha), src/mailvane/icon_data.cpp, which embeds that PNG as Base64, and
# data/mailvane.ico (16, 24, 32 and 48 px) for the Windows program. Run it after changing the SVG
# and commit all four files. Needs rsvg-convert (librsvg2-bin) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
rsvg-convert --width 48 --height 48 data/mailvane.svg -o /tmp/mailvane-icon.$$.png
# Forces RGBA with 8 bits per channel whatever the renderer chose.
/usr/bin/convert /tmp/mailvane-icon.$$.png -strip -define png:color-type=6 -depth 8 PNG32:data/mailvane.png
rm -f /tmp/mailvane-icon.$$.png
# The Windows program's icon (src/mailvane/mailvane.rc): each size rendered from the SVG itself, not
# scaled down from the 48 px image, so that the small ones stay sharp.
ico_parts=()
for size in 16 24 32 48; do
  rsvg-convert --width $size --height $size data/mailvane.svg -o /tmp/mailvane-icon.$$.$size.png
  ico_parts+=(/tmp/mailvane-icon.$$.$size.png)
done
/usr/bin/convert "${ico_parts[@]}" -strip data/mailvane.ico
rm -f "${ico_parts[@]}"
{
  echo "// Made by scripts/make_icon.sh from data/mailvane.svg; do not edit."
  echo '#include "icon_data.hpp"'
  echo
  echo "namespace mailvane::ui {"
  echo
  echo "const char* const ICON_DATA ="
  base64 -w 96 data/mailvane.png | sed 's/.*/    "&"/'
  echo "    ;"
  echo
  echo "}  // namespace mailvane::ui"
} > src/mailvane/icon_data.cpp
