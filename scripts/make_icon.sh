#!/usr/bin/env bash
# Renders the tray icon from its source data/mailvane.svg: data/mailvane.png (48 x 48, 8 bits per
# channel with alpha) and src/mailvane/icon_data.cpp, which embeds that PNG as Base64. Run it after
# changing the SVG and commit all three files. Needs rsvg-convert (librsvg2-bin) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
rsvg-convert --width 48 --height 48 data/mailvane.svg -o /tmp/mailvane-icon.$$.png
# Forces RGBA with 8 bits per channel whatever the renderer chose.
/usr/bin/convert /tmp/mailvane-icon.$$.png -strip -define png:color-type=6 -depth 8 PNG32:data/mailvane.png
rm -f /tmp/mailvane-icon.$$.png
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
