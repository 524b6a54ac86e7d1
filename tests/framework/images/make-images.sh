#!/bin/sh
# Writes the pictures the image tests read: the same 23 x 13 picture in the forms pages send (palettes, grey,
# 16 bits, transparency, interlacing, progressive and CMYK JPEG, lossless and animated WebP, animated GIF), and
# GIFs whose codes test the reader's edges. Needs ImageMagick and python3; run it from this folder.
set -eu
base="-size 23x13 -seed 7 plasma:fractal ( -size 23x13 gradient:white-gray20 ) -alpha off -compose copy_opacity -composite"
opaque="-size 23x13 -seed 7 plasma:fractal"
second="-size 23x13 -seed 8 plasma:fractal"
convert $base -depth 8 PNG32:rgba.png
convert $opaque -depth 8 PNG24:rgb.png
convert $base -depth 16 PNG64:rgba16.png
convert $opaque -depth 16 PNG48:rgb16.png
convert $opaque -colors 12 PNG8:palette.png
convert $base -colors 12 PNG8:palette-transparent.png
convert $base -colors 12 -define png:bit-depth=4 PNG8:palette4-transparent.png
convert $opaque -colorspace gray -depth 8 -define png:color-type=0 gray.png
convert $opaque -colorspace gray -depth 16 -define png:color-type=0 gray16.png
convert $opaque -colorspace gray -depth 1 -define png:color-type=0 -define png:bit-depth=1 gray1.png
convert $opaque -colorspace gray -depth 4 -define png:color-type=0 -define png:bit-depth=4 gray4.png
convert $base -colorspace gray -define png:color-type=4 gray-alpha16.png
convert $base -colorspace gray -depth 8 -define png:color-type=4 gray-alpha.png
convert $opaque -transparent-color "#000" -fuzz 40% -transparent "#808080" -depth 8 -define png:color-type=2 rgb-trns.png
convert $opaque -interlace PNG PNG24:interlaced.png
convert $opaque -quality 90 jpeg.jpg
convert $opaque -quality 90 -sampling-factor 4:2:2 jpeg-422.jpg
convert $opaque -quality 90 -sampling-factor 4:4:4 jpeg-444.jpg
convert $opaque -quality 90 -interlace JPEG progressive.jpg
convert $opaque -colorspace gray -quality 90 gray.jpg
convert $opaque -colorspace cmyk -quality 90 cmyk.jpg
convert $opaque -quality 90 lossy.webp
convert $base -quality 90 lossy-alpha.webp
convert $base -define webp:lossless=true lossless-alpha.webp
convert \( $opaque \) \( $second \) -delay 10 -define webp:lossless=false animated.webp
convert $opaque -colors 32 gif.gif
convert $base -colors 32 gif-transparent.gif
convert $opaque -colors 32 -interlace GIF gif-interlaced.gif
convert \( $second -colors 32 \) \( $opaque -colors 32 -crop 11x7+4+3 \) -delay 10 gif-animated.gif
python3 ./make-gifs.py
