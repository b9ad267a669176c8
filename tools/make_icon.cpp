// Writes the program's icon as a PNG for the desktop, from the one icon
// table the main window uses, so the picture is drawn in one place only.
#include <QtGui/QImage>

#include <cstdio>

#include "resources/resources.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: kx-make-icon OUTPUT.png\n");
    return 2;
  }
  const ICONDEF* icon = mainWindowResource.icon;
  if (icon == nullptr || icon->pels == nullptr || icon->palette == nullptr) {
    fprintf(stderr, "kx-make-icon: the main window has no icon\n");
    return 1;
  }
  QImage image(icon->width, icon->height, QImage::Format_ARGB32);
  for (int y = 0; y < icon->height; ++y) {
    for (int x = 0; x < icon->width; ++x) {
      int index = icon->pels[y * icon->width + x] & 0x0F;
      QRgb rgb = index == icon->transparent ? qRgba(0, 0, 0, 0) : (0xFF000000u | icon->palette[index]);
      image.setPixel(x, y, rgb);
    }
  }
  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    fprintf(stderr, "kx-make-icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
