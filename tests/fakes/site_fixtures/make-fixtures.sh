#!/usr/bin/env bash
# Regenerates the committed JPEG and WebP pictures the fake site serves.
# Needs the Debian packages libjpeg-turbo-progs (cjpeg) and webp (cwebp);
# the build does not run this, so neither package is a build dependency.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# ppm NAME WIDTH HEIGHT R G B: a diagonal two-tone gradient.
ppm() {
  python3 - "$tmp/$1.ppm" "$2" "$3" "$4" "$5" "$6" <<'PY'
import sys
path, w, h, r, g, b = sys.argv[1], *map(int, sys.argv[2:])
px = bytearray()
for y in range(h):
    for x in range(w):
        t = (x + y) / (w + h)
        px += bytes((int(r * (1 - t) + 255 * t) & 255, int(g * (1 - t) + 40 * t) & 255, int(b * t) & 255))
with open(path, "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h) + px)
PY
}

ppm a 96 64 200 60 40
ppm b 64 64 30 140 210
ppm c 120 80 90 200 90
cjpeg -quality 80 -outfile picture-0.jpg "$tmp/a.ppm"
cjpeg -quality 80 -outfile picture-1.jpg "$tmp/b.ppm"
cjpeg -quality 75 -progressive -outfile picture-2.jpg "$tmp/c.ppm"
cwebp -quiet -q 75 "$tmp/a.ppm" -o picture-0.webp
cwebp -quiet -q 75 "$tmp/b.ppm" -o picture-1.webp
cwebp -quiet -lossless "$tmp/c.ppm" -o picture-2.webp
