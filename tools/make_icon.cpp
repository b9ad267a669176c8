// Writes the program's icon for the desktop theme, from the one icon table
// the main window uses, so the picture is drawn in one place only: PNGs at
// every size the hicolor theme asks for, and an SVG of the same pels.
//
// Pixel art must not be blurred, so every pel of a size is one pel of the
// table, never a blend. Sizes of 32 pels and more are the 32-pel table
// filling the canvas, each pel taken from the table's pel under its centre:
// whole factors at 32, 64, 128 and 256, and one and a half at 48, where
// every other row and column of the table doubles, just as the SVG renders
// with crisp edges (the 16-pel half tripled there lost the detail the
// 32-pel size shows). Smaller sizes are the 16-pel half (each 2 x 2 block's
// commonest colour) centred on a clear canvas.
#include <QtGui/QImage>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "resources/resources.h"

// The sizes of the hicolor theme's fixed-size folders.
static const int ICON_THEME_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};

// One colour per pel, 0 for clear, as ARGB.
struct PelArt {
  int size;
  std::vector<QRgb> pels;
};

static PelArt FullArt(const ICONDEF& icon) {
  PelArt art{icon.width, {}};
  for (int i = 0; i < icon.width * icon.height; ++i) {
    int index = icon.pels[i] & 0x0F;
    art.pels.push_back(index == icon.transparent ? 0 : (0xFF000000u | icon.palette[index]));
  }
  return art;
}

// Darkness of a pel for breaking ties: outlines are dark, and clear is
// lighter than any colour, so a border half on the canvas's edge stays.
static int Darkness(QRgb c) { return c == 0 ? -1 : 765 - qRed(c) - qGreen(c) - qBlue(c); }

// The commonest colour of each 2 x 2 block, the darker one on a tie, so
// that the outline survives on every side alike.
static PelArt HalfArt(const PelArt& full) {
  PelArt half{full.size / 2, {}};
  for (int y = 0; y < half.size; ++y)
    for (int x = 0; x < half.size; ++x) {
      QRgb block[4];
      for (int i = 0; i < 4; ++i) block[i] = full.pels[(2 * y + i / 2) * full.size + 2 * x + i % 2];
      int best = 0, bestCount = 0;
      for (int i = 0; i < 4; ++i) {
        int count = 0;
        for (int j = 0; j < 4; ++j) count += block[j] == block[i];
        if (count > bestCount || (count == bestCount && Darkness(block[i]) > Darkness(block[best])))
          best = i, bestCount = count;
      }
      half.pels.push_back(block[best]);
    }
  return half;
}

// The art drawn `drawn` pels wide, centred on a clear canvas of `size`;
// each pel shows the art's pel under its centre.
static QImage Scaled(const PelArt& art, int size, int drawn) {
  const int margin = (size - drawn) / 2;
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(0);
  for (int y = 0; y < drawn; ++y)
    for (int x = 0; x < drawn; ++x) {
      const int ax = (2 * x + 1) * art.size / (2 * drawn), ay = (2 * y + 1) * art.size / (2 * drawn);
      image.setPixel(margin + x, margin + y, art.pels[ay * art.size + ax]);
    }
  return image;
}

// One rectangle per run of equal pels in a row; crisp edges keep the pels
// square at any size the desktop draws it.
static std::string Svg(const PelArt& art) {
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(art.size) +
                    "\" height=\"" + std::to_string(art.size) + "\" viewBox=\"0 0 " +
                    std::to_string(art.size) + " " + std::to_string(art.size) +
                    "\" shape-rendering=\"crispEdges\">\n";
  for (int y = 0; y < art.size; ++y)
    for (int x = 0; x < art.size;) {
      const QRgb c = art.pels[y * art.size + x];
      int run = 1;
      while (x + run < art.size && art.pels[y * art.size + x + run] == c) ++run;
      if (c != 0) {
        char rect[128];
        snprintf(rect, sizeof rect, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"1\" fill=\"#%06X\"/>\n", x, y,
                 run, c & 0xFFFFFFu);
        svg += rect;
      }
      x += run;
    }
  return svg + "</svg>\n";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: kx-make-icon THEMEDIR\n"
                    "writes THEMEDIR/NxN/apps/kestrix2.png and THEMEDIR/scalable/apps/kestrix2.svg\n");
    return 2;
  }
  const ICONDEF* icon = mainWindowResource.icon;
  if (icon == nullptr || icon->pels == nullptr || icon->palette == nullptr || icon->width != icon->height) {
    fprintf(stderr, "kx-make-icon: the main window has no square icon\n");
    return 1;
  }
  const std::string dir = argv[1];
  const PelArt full = FullArt(*icon);
  const PelArt half = HalfArt(full);
  for (int size : ICON_THEME_SIZES) {
    const bool useHalf = size < full.size;
    const int drawn = useHalf ? (size / half.size) * half.size : size;
    const std::string path = dir + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/kestrix2.png";
    std::error_code ec;
    std::filesystem::create_directories(path.substr(0, path.rfind('/')), ec);
    if (ec || !Scaled(useHalf ? half : full, size, drawn).save(QString::fromStdString(path), "PNG")) {
      fprintf(stderr, "kx-make-icon: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  const std::string svgDir = dir + "/scalable/apps";
  std::error_code ec;
  std::filesystem::create_directories(svgDir, ec);
  FILE* f = ec ? nullptr : fopen((svgDir + "/kestrix2.svg").c_str(), "w");
  const std::string svg = Svg(full);
  if (f == nullptr || fwrite(svg.data(), 1, svg.size(), f) != svg.size() || fclose(f) != 0) {
    fprintf(stderr, "kx-make-icon: cannot write %s/kestrix2.svg\n", svgDir.c_str());
    return 1;
  }
  return 0;
}
