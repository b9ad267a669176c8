// The standard frame window: a Qt main window with the title, system menu,
// sizing border, minimise and maximise buttons, the icon, the menu bar and
// the accelerator table of a resource id, and the client window of a
// registered class as its central widget.
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QImage>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPointer>
#include <QShortcut>
#include <set>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

// The operator's close (system menu, close button, the window manager) only
// asks: the client gets WM_CLOSE, and the window goes when the program
// destroys it.
class FrameWidget : public QMainWindow {
 public:
  using QMainWindow::QMainWindow;

 protected:
  void closeEvent(QCloseEvent* e) override {
    Window* f = exactWindow(this);
    if (!f) {
      e->accept();
      return;
    }
    e->ignore();
    HWND client = WinWindowFromID(f->hwnd, FID_CLIENT);
    WinPostMsg(client ? client : f->hwnd, WM_CLOSE, nullptr, nullptr);
  }
};

struct FrameWindow : Window {
  std::string title;
  std::string text() const override { return title; }
  void setText(const std::string& t) override {
    title = t;
    if (widget) widget->setWindowTitle(fromCp437(t.c_str()));
  }
};

struct ClientWindow : Window {
  std::string title;
  std::string text() const override { return title; }
  void setText(const std::string& t) override { title = t; }
};

// Commands of a frame without a client have nowhere to go but the frame.
MRESULT FrameProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Menu and accelerator commands are posted, as the platform posts them, so
// that a dialog the command opens does not run inside Qt's menu handling.
void postCommand(HWND frame, USHORT cmd, USHORT source) {
  HWND target = WinWindowFromID(frame, FID_CLIENT);
  if (!target) target = frame;
  WinPostMsg(target, WM_COMMAND, MPFROMSHORT(static_cast<SHORT>(cmd)),
             MPFROM2SHORT(static_cast<SHORT>(source), FALSE));
}

}  // namespace

// "~" marks the mnemonic (Qt's "&", so a literal "&" is doubled), and a tab
// parts the item text from its accelerator hint. The hint becomes the
// action's shortcut, so Qt's menus show it right-aligned and assistive
// technology reads it as the item's shortcut rather than as part of its
// name. It is bound to the menu alone (WidgetShortcut): the keys that work
// in the window come from the accelerator table. A hint that names no key
// stays in the text.
struct MenuItemText {
  QString label;
  QKeySequence hint;
};

MenuItemText menuItemText(PCSZ text) {
  MenuItemText out;
  if (!text) return out;
  std::string s = text;
  size_t tab = s.find('\t');
  std::string label = s.substr(0, tab);
  for (char c : label) {
    if (c == '~') out.label += QLatin1Char('&');
    else if (c == '&') out.label += QLatin1String("&&");
    else out.label += fromCp437(&c, 1);
  }
  if (tab != std::string::npos) {
    const QString hint = fromCp437(s.substr(tab + 1).c_str());
    out.hint = QKeySequence::fromString(hint, QKeySequence::PortableText);
    if (out.hint.isEmpty() || out.hint[0].key() == Qt::Key_unknown) {
      out.hint = QKeySequence();
      out.label += QLatin1Char('\t') + hint;
    }
  }
  return out;
}

// The key an accelerator entry stands for. A letter character means that
// letter as typed: lower case without Shift, upper case with Shift (Caps
// Lock gives Qt the same key with no Shift, so a table listing both cases
// works either way, and one listing a single case is case-sensitive).
QKeySequence accelKey(const ACCELDEF& a) {
  int mods = 0;
  if (a.fs & AF_SHIFT) mods |= Qt::SHIFT;
  if (a.fs & AF_CONTROL) mods |= Qt::CTRL;
  if (a.fs & AF_ALT) mods |= Qt::ALT;
  int key = 0;
  if (a.fs & AF_VIRTUALKEY) {
    if (a.key >= VK_F1 && a.key < VK_F1 + 24) key = Qt::Key_F1 + (a.key - VK_F1);
    else if (a.key == VK_ENTER) key = Qt::Key_Enter;
    else if (a.key == VK_ESC) key = Qt::Key_Escape;
    else return {};
  } else if (a.fs & AF_CHAR) {
    char c = static_cast<char>(a.key & 0xFF);
    if (c >= 'a' && c <= 'z') {
      key = Qt::Key_A + (c - 'a');
    } else if (c >= 'A' && c <= 'Z') {
      key = Qt::Key_A + (c - 'A');
      mods |= Qt::SHIFT;
    } else {
      QString g = fromCp437(&c, 1).toUpper();
      if (g.isEmpty()) return {};
      key = g.at(0).unicode();
    }
  } else {
    return {};
  }
  return QKeySequence(key | mods);
}

namespace {

// An item's id and its attributes as the program last set them: Qt toggles
// a checkable action by itself when it is chosen, but on the platform only
// the program checks an item, so the choice puts the mark back as it was.
const char* const kItemId = "kx_itemId";
const char* const kItemChecked = "kx_itemChecked";

// The menu bar as a window of its own (FID_MENU of the frame), for the
// item attribute messages. It has no widget record of its own: the bar's
// events still belong to the frame.
struct MenuWindow : Window {
  QPointer<QMenuBar> bar;
};

QAction* findItem(QWidget* in, USHORT id, bool submenus) {
  for (QAction* a : in->actions()) {
    if (a->property(kItemId).isValid() && a->property(kItemId).toUInt() == id) return a;
    if (submenus && a->menu())
      if (QAction* found = findItem(a->menu(), id, true)) return found;
  }
  return nullptr;
}

USHORT itemAttributes(QAction* a) {
  USHORT attr = 0;
  if (!a->isEnabled()) attr |= MIA_DISABLED;
  if (a->property(kItemChecked).toBool()) attr |= MIA_CHECKED;
  return attr;
}

void setItemAttributes(QAction* a, USHORT mask, USHORT values) {
  if (mask & MIA_DISABLED) a->setEnabled(!(values & MIA_DISABLED));
  if (mask & MIA_CHECKED) {
    const bool checked = (values & MIA_CHECKED) != 0;
    a->setProperty(kItemChecked, checked);
    a->setCheckable(true);  // once it has been checked, it reads as a check item
    a->setChecked(checked);
  }
}

MRESULT MenuProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  auto* m = static_cast<MenuWindow*>(find(hwnd));
  if (!m || !m->bar || (msg != MM_SETITEMATTR && msg != MM_QUERYITEMATTR))
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
  QAction* a = findItem(m->bar, static_cast<USHORT>(SHORT1FROMMP(mp1)), SHORT2FROMMP(mp1) != 0);
  if (msg == MM_QUERYITEMATTR)
    return MRFROMSHORT(static_cast<SHORT>(a ? itemAttributes(a) & static_cast<USHORT>(SHORT1FROMMP(mp2)) : 0));
  if (!a) return MRFROMLONG(FALSE);
  setItemAttributes(a, static_cast<USHORT>(SHORT1FROMMP(mp2)), static_cast<USHORT>(SHORT2FROMMP(mp2)));
  return MRFROMLONG(TRUE);
}

void addMenuItems(QWidget* into, const MENUITEMDEF* items, int count, HWND frame) {
  auto* bar = qobject_cast<QMenuBar*>(into);
  auto* menu = qobject_cast<QMenu*>(into);
  for (int i = 0; i < count; ++i) {
    const MENUITEMDEF& it = items[i];
    if (it.style & MIS_SEPARATOR) {
      if (menu) menu->addSeparator();
      else if (bar) bar->addSeparator();
      continue;
    }
    const MenuItemText text = menuItemText(it.text);
    const QString& label = text.label;
    if ((it.style & MIS_SUBMENU) && it.submenu) {
      auto* sub = new QMenu(label, into);
      addMenuItems(sub, it.submenu, it.submenuCount, frame);
      sub->menuAction()->setEnabled(!(it.attribute & MIA_DISABLED));
      sub->menuAction()->setProperty(kItemId, it.id);
      if (menu) menu->addMenu(sub);
      else if (bar) bar->addMenu(sub);
      continue;
    }
    // MIS_SINGLE and MIS_TEXT items are the same ordinary item here.
    auto* action = new QAction(label, into);
    if (!text.hint.isEmpty()) {
      action->setShortcut(text.hint);
      action->setShortcutContext(Qt::WidgetShortcut);
    }
    action->setEnabled(!(it.attribute & MIA_DISABLED));
    action->setProperty(kItemId, it.id);
    if (it.attribute & MIA_CHECKED) setItemAttributes(action, MIA_CHECKED, MIA_CHECKED);
    USHORT cmd = it.id;
    QObject::connect(action, &QAction::triggered, action, [frame, cmd, action] {
      if (action->isCheckable()) action->setChecked(action->property(kItemChecked).toBool());
      postCommand(frame, cmd, CMDSRC_MENU);
    });
    into->addAction(action);
  }
}

// The platform's menu bar never keeps the keyboard: Qt's keeps the focus
// when it leaves its keyboard mode without a window to give it back to
// (Escape out of a submenu and then a command chosen, or Escape twice), and
// the window then takes it back to the bar each time it is activated, where
// no key does anything. While none of its items is lit and no submenu is
// open, the window's last other focus gets it again.
class MenuFocusKeeper : public QObject {
 public:
  explicit MenuFocusKeeper(QMenuBar* bar) : QObject(bar), bar_(bar) {
    bar->installEventFilter(this);
    for (QMenu* m : bar->findChildren<QMenu*>())
      QObject::connect(m, &QMenu::aboutToHide, this, [this] { settleLater(); });
    QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
      if (!now || now->window() != bar_->window()) return;
      if (now == bar_) settleLater();
      else if (!qobject_cast<QMenu*>(now)) last_ = now;
    });
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease || e->type() == QEvent::FocusIn)
      settleLater();
    return false;
  }

 private:
  void settleLater() {
    QMetaObject::invokeMethod(this, [this] { settle(); }, Qt::QueuedConnection);
  }
  void settle() {
    if (!bar_ || !bar_->hasFocus() || bar_->activeAction() || QApplication::activePopupWidget()) return;
    if (last_ && last_->isVisible() && last_->isEnabled()) last_->setFocus(Qt::OtherFocusReason);
  }

  QPointer<QMenuBar> bar_;
  QPointer<QWidget> last_;
};

// Entries earlier in the table win, as the platform scans it in order.
void addAccelerators(QWidget* frameWidget, const ACCELDEF* accels, int count, HWND frame) {
  std::set<QKeySequence> seen;
  for (int i = 0; i < count; ++i) {
    QKeySequence k = accelKey(accels[i]);
    if (k.isEmpty() || !seen.insert(k).second) continue;
    auto* sc = new QShortcut(k, frameWidget);
    sc->setContext(Qt::WindowShortcut);
    USHORT cmd = accels[i].cmd;
    QObject::connect(sc, &QShortcut::activated, sc, [frame, cmd] { postCommand(frame, cmd, CMDSRC_ACCELERATOR); });
  }
}

// The key that chooses command `cmd` from the table: its first entry whose
// key no earlier entry took. None when no key chooses it.
QKeySequence acceleratorOf(const ACCELDEF* accels, int count, USHORT cmd) {
  std::set<QKeySequence> seen;
  for (int i = 0; i < count; ++i) {
    QKeySequence k = accelKey(accels[i]);
    if (k.isEmpty() || !seen.insert(k).second) continue;
    if (accels[i].cmd == cmd) return k;
  }
  return {};
}

// Every item of the menus told with the key that chooses it, so that a
// screen reader names the key the window answers to, never a hint or a
// mnemonic taken for one.
void tellMenuItems(QWidget* in, const ACCELDEF* accels, int count) {
  for (QAction* a : in->actions()) {
    if (!a->property(kItemId).isValid()) continue;
    tellAsMenuItem(a, acceleratorOf(accels, count, static_cast<USHORT>(a->property(kItemId).toUInt())));
    if (a->menu()) tellMenuItems(a->menu(), accels, count);
  }
}

QIcon makeIcon(const ICONDEF& d) {
  QImage img(d.width, d.height, QImage::Format_ARGB32);
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      int i = d.pels[y * d.width + x] & 0x0F;
      img.setPixel(x, y, i == d.transparent ? 0u : (0xFF000000u | (d.palette[i] & 0xFFFFFF)));
    }
  }
  return QIcon(QPixmap::fromImage(img));
}

}  // namespace

}  // namespace pm

using namespace pm;

// The frame is made hidden unless frameStyle has WS_VISIBLE. It fails, as
// the platform does, when the client class is not registered, when a
// resource that the flags ask for is missing, or when the client's
// WM_CREATE answers non-zero.
HWND WinCreateStdWindow(HWND parent, ULONG frameStyle, ULONG* createFlags, PCSZ clientClass, PCSZ title,
                        ULONG clientStyle, HMODULE resources, ULONG id, HWND* client) {
  if (client) *client = NULLHANDLE;
  if (!QApplication::instance() || (parent != HWND_DESKTOP && parent != NULLHANDLE)) return NULLHANDLE;
  ULONG fcf = createFlags ? *createFlags : 0;
  const RESOURCEDEF* res = resources == NULLHANDLE ? findResource(id) : nullptr;
  if ((fcf & FCF_MENU) && !(res && res->menu)) return NULLHANDLE;
  if ((fcf & FCF_ACCELTABLE) && !(res && res->accels)) return NULLHANDLE;
  if ((fcf & FCF_ICON) && !(res && res->icon)) return NULLHANDLE;
  PFNWP clientProc = nullptr;
  bool wantClient = clientClass && *clientClass;
  if (wantClient && !(clientProc = findClass(clientClass))) return NULLHANDLE;

  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
  if (fcf & FCF_TITLEBAR) flags |= Qt::WindowTitleHint;
  if (fcf & FCF_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (fcf & FCF_MINBUTTON) flags |= Qt::WindowMinimizeButtonHint;
  if (fcf & FCF_MAXBUTTON) flags |= Qt::WindowMaximizeButtonHint;
  auto* fw = new FrameWidget(nullptr, flags);
  // Any size the program asks for is honoured, even one smaller than the
  // menu bar: the frame then shows what fits, as the platform's does.
  fw->layout()->setSizeConstraint(QLayout::SetNoConstraint);
  fw->setMinimumSize(1, 1);

  HWND hf = registerWindow(std::make_unique<FrameWindow>(),
                           {Kind::Frame, WC_FRAME, FrameProc, fw, NULLHANDLE, NULLHANDLE, id, frameStyle});
  WinSetWindowText(hf, title ? title : "");

  if (fcf & FCF_MENU) {
    addMenuItems(fw->menuBar(), res->menu, res->menuCount, hf);
    new MenuFocusKeeper(fw->menuBar());
    auto menu = std::make_unique<MenuWindow>();
    menu->bar = fw->menuBar();
    registerWindow(std::move(menu), {Kind::Menu, "#4", MenuProc, nullptr, hf, hf, FID_MENU, 0});
  }
  if (fcf & FCF_ACCELTABLE) addAccelerators(fw, res->accels, res->accelCount, hf);
  if (fcf & FCF_MENU)
    tellMenuItems(fw->menuBar(), (fcf & FCF_ACCELTABLE) ? res->accels : nullptr,
                  (fcf & FCF_ACCELTABLE) ? res->accelCount : 0);
  if (fcf & FCF_ICON) {
    QIcon icon = makeIcon(*res->icon);
    fw->setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
  }

  HWND hc = NULLHANDLE;
  if (wantClient) {
    QWidget* cw = newClassWidget(fw);
    fw->setCentralWidget(cw);
    hc = registerWindow(std::make_unique<ClientWindow>(),
                        {Kind::Client, clientClass, clientProc, cw, hf, hf, FID_CLIENT, clientStyle});
    if (deliver(hc, WM_CREATE, nullptr, nullptr) != nullptr || !find(hf)) {
      WinDestroyWindow(hf);
      return NULLHANDLE;
    }
  }
  if (client) *client = hc;
  if (frameStyle & WS_VISIBLE) fw->show();
  return hf;
}
