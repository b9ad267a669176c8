// The message box: a modal Qt message box with the warning icon and one OK
// button, run in the layer's own modal loop so that timers and posted
// messages of every window go on while it waits.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

bool (*messageBoxOpening)(HWND, HWND, PCSZ, PCSZ, ULONG, ULONG) = nullptr;

namespace {

struct BoxWindow : Window {
  std::string title;
  std::string text() const override { return title; }
  void setText(const std::string& t) override {
    title = t;
    if (widget) widget->setWindowTitle(fromCp437(t.c_str()));
  }
};

MRESULT BoxProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) { return WinDefWindowProc(hwnd, msg, mp1, mp2); }

}  // namespace

// A carriage return breaks the line ("\r\n" and "\n" too, once each); every
// other byte shows as its glyph. The result is for plain-text display only.
QString messageText(PCSZ text) {
  QString out;
  if (!text) return out;
  std::string seg;
  for (const char* p = text; *p; ++p) {
    if (*p == '\r' || *p == '\n') {
      out += fromCp437(seg.c_str());
      out += QLatin1Char('\n');
      seg.clear();
      if (*p == '\r' && p[1] == '\n') ++p;
    } else {
      seg.push_back(*p);
    }
  }
  out += fromCp437(seg.c_str());
  return out;
}

}  // namespace pm

using namespace pm;

// Only the styles the program uses are offered: MB_OK (one OK button, the
// only buttons there are), MB_WARNING (the warning icon; without it no
// icon), MB_MOVEABLE (every box can be moved). OK, Enter, Escape and the
// close button all answer MBID_OK. An owner that is NULLHANDLE, the desktop
// or no window blocks nothing; otherwise the owner's top-level window gets
// no input until the box is answered. MBID_ERROR: no application, or the
// loop ended (WM_QUIT) before an answer.
ULONG WinMessageBox(HWND parent, HWND owner, PCSZ text, PCSZ title, ULONG id, ULONG style) {
  if (!QApplication::instance()) return MBID_ERROR;
  if (messageBoxOpening && messageBoxOpening(parent, owner, text, title, id, style)) return MBID_OK;

  QWidget* ownerTop = nullptr;
  if (owner != NULLHANDLE && owner != HWND_DESKTOP)
    if (Window* ow = find(owner); ow && ow->widget) ownerTop = ow->widget->window();

  auto* box = new QMessageBox(ownerTop);
  box->setTextFormat(Qt::PlainText);
  box->setText(messageText(text));
  box->setIcon((style & MB_WARNING) ? QMessageBox::Warning : QMessageBox::NoIcon);
  QPushButton* ok = box->addButton(QMessageBox::Ok);
  box->setDefaultButton(ok);
  box->setEscapeButton(ok);

  HWND h = registerWindow(std::make_unique<BoxWindow>(),
                          {Kind::MessageBox, "", BoxProc, box, NULLHANDLE, owner, id, style});
  WinSetWindowText(h, title ? title : "");

  bool done = false;
  ULONG result = MBID_ERROR;
  QPointer<QMessageBox> guard(box);
  auto conn = QObject::connect(box, &QMessageBox::finished, box, [&done, &result] {
    result = MBID_OK;
    done = true;
  });
  runModalLoop(h, owner, &done);
  QObject::disconnect(conn);
  if (find(h)) {
    WinDestroyWindow(h);
  } else if (guard) {
    guard->hide();
    guard->deleteLater();
  }
  return result;
}
