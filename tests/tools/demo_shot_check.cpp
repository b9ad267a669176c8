// Reads two screenshots of the demo taken a few seconds apart and tells
// whether they show the monitor's window with its text lines, and how many
// of those lines changed between the two. Used by the demo's end-to-end test.
#include <QtGui/QImage>

#include <cstdio>
#include <cstdlib>
#include <vector>

static int Luma(QRgb p) { return (qRed(p) * 299 + qGreen(p) * 587 + qBlue(p) * 114) / 1000; }

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: demo_shot_check FIRST.png SECOND.png MIN_ROWS MIN_CHANGED\n");
    return 2;
  }
  QImage a(argv[1]), b(argv[2]);
  if (a.isNull() || b.isNull() || a.size() != b.size()) {
    fprintf(stderr, "demo_shot_check: cannot read two shots of one size\n");
    return 1;
  }
  int minRows = atoi(argv[3]), minChanged = atoi(argv[4]);

  // The window is what is not the black root behind it.
  int left = a.width(), top = a.height(), right = -1, bottom = -1;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (Luma(a.pixel(x, y)) > 40) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  if (right < 0) {
    printf("no window on the screen\n");
    return 1;
  }

  // Text rows: runs of pixel rows holding dark ink, inside the frame edges.
  struct Band { int from, to; bool changed; };
  std::vector<Band> raw;
  bool inBand = false;
  for (int y = top + 2; y <= bottom - 2; ++y) {
    int ink = 0;
    bool differs = false;
    for (int x = left + 2; x <= right - 2; ++x) {
      ink += Luma(a.pixel(x, y)) < 100;
      differs |= std::abs(Luma(a.pixel(x, y)) - Luma(b.pixel(x, y))) > 60;
    }
    if (ink >= 2) {
      if (!inBand) raw.push_back({y, y, false});
      raw.back().to = y;
      raw.back().changed |= differs;
    }
    inBand = ink >= 2;
  }
  // A run of one or two rows just below a line is its descenders (commas,
  // the menu's mnemonic underline), not a line of its own.
  std::vector<Band> bands;
  for (const Band& r : raw) {
    bool descender = !bands.empty() && r.to - r.from <= 1 && r.from - bands.back().to <= 2;
    if (descender) {
      bands.back().to = r.to;
      bands.back().changed |= r.changed;
    } else {
      bands.push_back(r);
    }
  }
  int changed = 0;
  for (const Band& band : bands) {
    changed += band.changed;
    if (getenv("KX_SHOT_DEBUG")) printf("  rows %d-%d%s\n", band.from, band.to, band.changed ? " changed" : "");
  }
  printf("window %dx%d at %d,%d: %zu text rows, %d changed\n", right - left + 1, bottom - top + 1, left,
         top, bands.size(), changed);
  return int(bands.size()) >= minRows && changed >= minChanged ? 0 : 1;
}
