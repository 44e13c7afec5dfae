#!/usr/bin/env bash
# Draws the application's toolbar bitmap (four 89 x 16 images: File Load,
# Program, Checksum, Read) and its icon with ImageMagick. The results are kept
# in this folder; run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")"
font=DejaVu-Sans-Condensed-Bold
# Light grey is the colour the toolbar shows as the button face.
convert -size 356x16 xc:'rgb(192,192,192)' \
  -fill 'rgb(240,200,60)' -stroke 'rgb(120,90,0)' -draw 'rectangle 1,4 14,14' -draw 'rectangle 1,2 6,4' \
  -fill 'rgb(40,40,40)' -stroke 'rgb(40,40,40)' -draw 'rectangle 92,3 103,14' \
  -fill 'rgb(200,200,200)' -stroke none -draw 'rectangle 90,5 91,6' -draw 'rectangle 90,9 91,10' \
  -draw 'rectangle 104,5 105,6' -draw 'rectangle 104,9 105,10' \
  -fill 'rgb(0,170,0)' -draw 'polygon 95,5 100,5 100,8 102,8 97,13 92,8 95,8' \
  -fill white -stroke 'rgb(0,0,140)' -draw 'rectangle 179,1 192,14' \
  -fill 'rgb(0,0,140)' -stroke none -pointsize 11 -font "$font" -draw "text 181,12 'Σ'" \
  -fill 'rgb(40,40,40)' -stroke 'rgb(40,40,40)' -draw 'rectangle 270,3 281,14' \
  -fill 'rgb(40,120,230)' -stroke none -draw 'polygon 275,13 278,13 278,9 280,9 276,4 272,9 275,9' \
  -fill black -pointsize 10 -font "$font" \
  -draw "text 19,12 'File Load'" -draw "text 108,12 'Program'" \
  -draw "text 197,12 'Checksum'" -draw "text 286,12 'Read'" \
  -type truecolor BMP3:Toolbar.bmp
convert -size 32x32 xc:'rgb(0,90,160)' \
  -fill 'rgb(40,40,40)' -stroke 'rgb(220,220,220)' -draw 'rectangle 7,6 24,26' \
  -fill 'rgb(0,220,0)' -stroke none -draw 'polygon 12,10 19,10 19,16 23,16 15.5,24 8,16 12,16' \
  Wyvelin.ico
