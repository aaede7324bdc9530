// Draws the application icon and writes it as an RGBA PNG: a dark rounded
// tile with a ring and a play mark. Runs at build time, so the picture has no
// binary source file to keep in step.
//
//   make_icon OUTPUT.png SIZE

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Renders a picture defined by signed distances and packs it into PNG chunks. For every pixel,
// main averages a 4 by 4 grid of sample calls; sample works in a unit square, so the shapes scale
// with the requested size, and paints tile, rim, ring and play mark in that order with over.
// Colours are doubles from 0 to 1 whose alpha is not multiplied in; only the averaging loop does
// that for its sums.
struct Color {
  double r, g, b, a;
};

// Signed distances in a unit square (0..1 on both axes, y down); negative inside.
double roundedBox(double x, double y, double cx, double cy, double half, double radius) {
  // The distance is taken to a box shrunk by the radius and then reduced by the radius, which
  // rounds the corners. For the tile (half 0.44, radius 0.1) at x 0.94, y 0.5, qx is 0.1, qy is
  // -0.34 and the result is 0, exactly the edge.
  double qx = std::abs(x - cx) - (half - radius);
  double qy = std::abs(y - cy) - (half - radius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// The band reaches half a width to either side of the radius: 0.28 with width 0.05 covers
// distances 0.255 to 0.305 from the centre.
double ring(double x, double y, double cx, double cy, double radius, double width) {
  return std::abs(std::hypot(x - cx, y - cy) - radius) - width / 2;
}

// A triangle pointing right with its corners rounded by `round`.
double playMark(double x, double y, double cx, double cy, double size, double round) {
  const std::array<std::array<double, 2>, 3> v = {
      {{cx - size * 0.42, cy - size * 0.5}, {cx + size * 0.58, cy}, {cx - size * 0.42, cy + size * 0.5}}};
  double best = 1e9;
  bool inside = true;
  for (int i = 0; i < 3; ++i) {
    auto a = v[i];
    auto b = v[(i + 1) % 3];
    double ex = b[0] - a[0], ey = b[1] - a[1];
    double px = x - a[0], py = y - a[1];
    // Clamping picks the nearest point on the edge itself, not on the endless line through it.
    double t = std::clamp((px * ex + py * ey) / (ex * ex + ey * ey), 0.0, 1.0);
    best = std::min(best, std::hypot(px - ex * t, py - ey * t));
    if (ex * py - ey * px < 0) inside = false;  // corners are clockwise on screen
  }
  // Subtracting the radius grows the triangle outwards: with the values sample passes, its left
  // side moves from about 0.391 to 0.371.
  return (inside ? -best : best) - round;
}

Color over(Color dst, Color src, double coverage) {
  double a = src.a * coverage;
  double outA = a + dst.a * (1 - a);
  if (outA <= 0) return {0, 0, 0, 0};
  auto mix = [&](double s, double d) { return (s * a + d * dst.a * (1 - a)) / outA; };
  return {mix(src.r, dst.r), mix(src.g, dst.g), mix(src.b, dst.b), outA};
}

Color lerp(Color a, Color b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// One sample of the picture at (x, y) in the unit square.
Color sample(double x, double y) {
  Color c{0, 0, 0, 0};
  const Color top{0.125, 0.125, 0.14, 1}, bottom{0.047, 0.047, 0.051, 1};
  const Color accentA{1.0, 0.48, 0.10, 1}, accentB{0.96, 0.22, 0.45, 1};
  const double tile = roundedBox(x, y, 0.5, 0.5, 0.44, 0.1);
  if (tile <= 0) c = over(c, lerp(top, bottom, y), 1);
  if (tile <= 0 && tile > -0.006) c = over(c, {1, 1, 1, 0.08}, 1);  // a faint rim on the tile
  // The accent runs along the diagonal: x + y of 0.5 gives accentA, 1.5 gives accentB, and the
  // centre is halfway.
  Color accent = lerp(accentA, accentB, std::clamp((x + y - 0.5) / 1.0, 0.0, 1.0));
  if (ring(x, y, 0.5, 0.5, 0.28, 0.05) <= 0) c = over(c, accent, 1);
  if (playMark(x, y, 0.5, 0.5, 0.26, 0.02) <= 0) c = over(c, accent, 1);
  return c;
}

// PNG stores numbers with the highest byte first: 16 becomes 0, 0, 0, 16.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length counts the data alone, while the checksum covers type and data.
void chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  putU32(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  putU32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icon OUTPUT.png SIZE\n");
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size < 16 || size > 4096) {
    std::fprintf(stderr, "make_icon: bad size %s\n", argv[2]);
    return 2;
  }
  constexpr int kGrid = 4;  // samples per pixel side, for smooth edges
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(size) * (size * 4 + 1));
  for (int py = 0; py < size; ++py) {
    raw.push_back(0);  // filter: none
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kGrid; ++sy) {
        for (int sx = 0; sx < kGrid; ++sx) {
          Color c = sample((px + (sx + 0.5) / kGrid) / size, (py + (sy + 0.5) / kGrid) / size);
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;  // average premultiplied
        }
      }
      const double n = kGrid * kGrid;
      auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
      // Dividing by the alpha sum, not by n, keeps edge colours from darkening: with 8 of 16
      // samples opaque, the colour is the mean of those 8 and alpha becomes 128.
      raw.push_back(a > 0 ? byte(r / a) : 0);
      raw.push_back(a > 0 ? byte(g / a) : 0);
      raw.push_back(a > 0 ? byte(b / a) : 0);
      raw.push_back(byte(a / n));
    }
  }

  // compress2 replaces this capacity with the number of bytes really used, and the resize below
  // trims to it.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
    std::fprintf(stderr, "make_icon: compression failed\n");
    return 1;
  }
  packed.resize(packedSize);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  putU32(header, static_cast<uint32_t>(size));
  putU32(header, static_cast<uint32_t>(size));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});

  // Writing beside the target and renaming at the end keeps a half-written picture from appearing
  // under the final name.
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose stands first so that it runs even after a short write; it can also report an error from
  // flushing.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
