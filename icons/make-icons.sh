#!/usr/bin/env bash
# Renders the application icons with ImageMagick from the logo drawing (logo.svg
# shows the same drawing; ImageMagick's own SVG reader drops its gradient, so the
# shapes are drawn here directly on a 480-unit canvas, ten times the logo's 48).
# The results are committed; run this again only when the logo changes.
set -euo pipefail
cd "$(dirname "$0")"
master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT

convert -size 480x480 -define gradient:direction=SouthEast 'gradient:#2f6fed-#5b93ff' \
  \( -size 480x480 xc:none -fill white -draw 'roundrectangle 0,0 479,479 120,120' \) \
  -compose DstIn -composite -compose Over \
  -fill none -stroke 'rgba(255,255,255,0.55)' -strokewidth 30 -draw 'stroke-linecap round line 90,300 390,300' \
  -stroke white -draw 'stroke-linecap round path "M130 300 c0-60 49-110 110-110 s110 50 110 110"' \
  -stroke none -fill white -draw 'circle 130,300 170,300' -draw 'circle 350,300 390,300' \
  "PNG32:$master"

render() { convert "$master" -filter Lanczos -resize "$1x$1" "PNG32:$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
convert "$master" -define icon:auto-resize=256,128,64,48,32,16 icon.ico
