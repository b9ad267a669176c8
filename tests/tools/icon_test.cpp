// The desktop icons as the theme installs them: every hicolor size there,
// pixel art whose every pel is one of the table's (no blur, no colour the
// palette lacks), the sizes from 32 pels up drawn from the main window's
// 32-pel icon (48 at one and a half), and the SVG drawing the same pels
// when a desktop renders it.
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "resources/resources.h"

namespace {

QImage Load(const std::string& path) {
  QImage img(QString::fromStdString(path));
  return img.convertToFormat(QImage::Format_ARGB32);
}

std::string Png(int size) {
  return std::string(KX_ICON_THEME) + "/" + std::to_string(size) + "x" + std::to_string(size) +
         "/apps/kestrix2.png";
}

QRgb TablePel(int x, int y) {
  const ICONDEF& icon = *mainWindowResource.icon;
  const int index = icon.pels[y * icon.width + x] & 0x0F;
  return index == icon.transparent ? 0u : (0xFF000000u | icon.palette[index]);
}

QRgb Pel(const QImage& img, int x, int y) {
  const QRgb c = img.pixel(x, y);
  return qAlpha(c) == 0 ? 0u : c;
}

// The art's own square inside a canvas of `size` when `base` pels are
// drawn `drawn` pels wide: its margin on each side.
int Margin(int size, int drawn) { return (size - drawn) / 2; }
// The art's pel under the centre of drawn pel `at`.
int Source(int at, int base, int drawn) { return (2 * at + 1) * base / (2 * drawn); }

}  // namespace

TEST(DesktopIcon, EveryPelIsOneOfTheTable) {
  const ICONDEF& icon = *mainWindowResource.icon;
  ASSERT_EQ(icon.width, 32);
  std::set<QRgb> palette{0u};
  for (int i = 0; i < 16; ++i) palette.insert(0xFF000000u | icon.palette[i]);

  const QImage half = Load(Png(16));
  ASSERT_EQ(half.size(), QSize(16, 16));
  struct Case { int size, base, drawn; };
  const Case cases[] = {{16, 16, 16}, {22, 16, 16}, {24, 16, 16}, {32, 32, 32},
                        {48, 32, 48}, {64, 32, 64}, {128, 32, 128}, {256, 32, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " pels");
    const QImage img = Load(Png(c.size));
    ASSERT_EQ(img.size(), QSize(c.size, c.size));
    const int m = Margin(c.size, c.drawn);
    int wrong = 0, clearArt = 0;
    for (int y = 0; y < c.size; ++y)
      for (int x = 0; x < c.size; ++x) {
        const QRgb p = Pel(img, x, y);
        wrong += qAlpha(img.pixel(x, y)) != 0 && qAlpha(img.pixel(x, y)) != 255;
        wrong += !palette.count(p);
        const int ax = x - m, ay = y - m;
        const bool inArt = ax >= 0 && ay >= 0 && ax < c.drawn && ay < c.drawn;
        if (!inArt) {
          wrong += p != 0u;  // the margin is clear
          continue;
        }
        const int sx = Source(ax, c.base, c.drawn), sy = Source(ay, c.base, c.drawn);
        const QRgb want = c.base == 32 ? TablePel(sx, sy) : Pel(half, sx, sy);
        wrong += p != want;
        clearArt += p == 0u;
      }
    EXPECT_EQ(wrong, 0) << "pels that are blurred, off the palette or not the table's";
    EXPECT_LT(clearArt, c.size * c.size / 2) << "the picture is mostly empty";
  }
  // The half keeps the picture's outline: its dark frame on both sides.
  EXPECT_NE(Pel(half, 0, 2), 0u);
  EXPECT_NE(Pel(half, 15, 2), 0u);
}

TEST(DesktopIcon, SvgRendersTheSamePels) {
  const std::string svg = std::string(KX_ICON_THEME) + "/scalable/apps/kestrix2.svg";
  ASSERT_TRUE(std::filesystem::exists(svg));
  for (int size : {32, 48, 64, 256}) {
    SCOPED_TRACE(std::to_string(size) + " pels");
    const std::string out = std::filesystem::temp_directory_path() /
                            ("kx-icon-" + std::to_string(getpid()) + "-" + std::to_string(size) + ".png");
    const std::string cmd = std::string(KX_RSVG) + " -w " + std::to_string(size) + " -h " +
                            std::to_string(size) + " -o '" + out + "' '" + svg + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const QImage drawn = Load(out), png = Load(Png(size));
    std::filesystem::remove(out);
    ASSERT_EQ(drawn.size(), png.size());
    int differ = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) differ += Pel(drawn, x, y) != Pel(png, x, y);
    EXPECT_EQ(differ, 0);
  }
}
