// The dialog controls: entry fields, buttons (push, radio, check box) and
// static texts. Each is a window record around one Qt widget; its window
// procedure answers the control messages, and user actions reach the owner
// as posted WM_COMMAND (push buttons) or WM_CONTROL (the other buttons),
// the way the platform's controls notify.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QAccessible>
#include <QCheckBox>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QValidator>

#include "pm/pm_internal.h"

namespace pm {

namespace {

// The platform's entry fields take 32 characters until told otherwise.
constexpr int DEFAULT_TEXT_LIMIT = 32;

// Foreground colour from a presentation parameter, if one is given.
bool foregroundOf(PVOID presParams, QColor* out) {
  auto* pp = static_cast<const PRESPARAMDEF*>(presParams);
  if (!pp || pp->id != PP_FOREGROUNDCOLOR) return false;
  *out = QColor((pp->value >> 16) & 0xFF, (pp->value >> 8) & 0xFF, pp->value & 0xFF);
  return true;
}

// "~" marks a mnemonic in this layer's texts; Qt marks it with "&". A literal
// "&" is doubled so that Qt shows it instead of taking it as a marker.
QString qtMnemonicText(const QString& text) {
  QString out;
  out.reserve(text.size() + 2);
  for (QChar c : text) {
    if (c == u'~') out += u'&';
    else if (c == u'&') out += QStringLiteral("&&");
    else out += c;
  }
  return out;
}

// Posts a notification to the control's owner (its parent when it has none).
void notifyOwner(const Window* w, ULONG msg, MPARAM mp1, MPARAM mp2) {
  HWND to = w->owner != NULLHANDLE ? w->owner : w->parent;
  if (to != NULLHANDLE && to != HWND_DESKTOP) WinPostMsg(to, msg, mp1, mp2);
}

// ---- Entry field ------------------------------------------------------------

// Refuses any character that the host's code page cannot hold, so what the
// operator sees is what is stored (the fields' texts end up in 437 files).
class Cp437Validator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    for (QChar c : input)
      if (c.unicode() < 0x20 || (c != u'?' && toCp437(QString(c)) == "?")) return Invalid;
    return Acceptable;
  }
};

struct EntryFieldWindow : Window {
  QLineEdit* edit = nullptr;
  std::string text() const override { return toCp437(edit->text()); }
  // QLineEdit cuts a longer text to its limit, as the platform's field does.
  // The field then shows the text's start, as it does when it opens.
  void setText(const std::string& s) override {
    edit->setText(fromCp437(s.c_str(), int(s.size())));
    edit->setCursorPosition(0);
  }
};

MRESULT EntryFieldProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  auto* w = static_cast<EntryFieldWindow*>(find(hwnd));
  if (w && msg == EM_SETTEXTLIMIT) {
    LONG limit = SHORT1FROMMP(mp1);
    if (limit < 0) return MRFROMLONG(FALSE);
    w->edit->setMaxLength(limit);
    return MRFROMLONG(TRUE);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

std::unique_ptr<Window> makeEntryField(QWidget* parent, PCSZ text, ULONG style, PVOID,
                                       PVOID presParams) {
  auto w = std::make_unique<EntryFieldWindow>();
  auto* edit = new QLineEdit(parent);
  setAccessibleRole(edit, QAccessible::EditableText);  // told whole: see the layer's account
  edit->setMaxLength(DEFAULT_TEXT_LIMIT);
  edit->setValidator(new Cp437Validator(edit));
  // ES_MARGIN draws the field's border; without it the field is a bare
  // white strip on the dialog.
  edit->setFrame((style & ES_MARGIN) != 0);
  Qt::Alignment align = Qt::AlignLeft;
  if (style & ES_CENTER) align = Qt::AlignHCenter;
  else if (style & ES_RIGHT) align = Qt::AlignRight;
  edit->setAlignment(align | Qt::AlignVCenter);
  QColor fg;
  if (foregroundOf(presParams, &fg)) {
    QPalette pal = edit->palette();
    pal.setColor(QPalette::Text, fg);
    edit->setPalette(pal);
  }
  w->edit = edit;
  w->widget = edit;
  w->setText(text ? text : "");
  return w;
}

// ---- Buttons ----------------------------------------------------------------

struct ButtonWindow : Window {
  QAbstractButton* button = nullptr;
  std::string raw;  // the text as given, "~" included
  std::string text() const override { return raw; }
  void setText(const std::string& s) override {
    raw = s;
    button->setText(qtMnemonicText(fromCp437(s.c_str(), int(s.size()))));
  }
};

// BM_SETCHECK has to be able to clear the checked button of an exclusive
// radio group, which Qt refuses while the group stays exclusive.
void setChecked(QAbstractButton* b, bool on) {
  if (b->isChecked() == on) return;
  QButtonGroup* g = b->group();
  if (!on && g && g->exclusive()) {
    g->setExclusive(false);
    b->setChecked(false);
    g->setExclusive(true);
  } else if (!on && !g && b->autoExclusive()) {
    b->setAutoExclusive(false);
    b->setChecked(false);
    b->setAutoExclusive(true);
  } else {
    b->setChecked(on);
  }
}

MRESULT ButtonProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  auto* w = static_cast<ButtonWindow*>(find(hwnd));
  if (!w) return WinDefWindowProc(hwnd, msg, mp1, mp2);
  switch (msg) {
    case BM_SETCHECK: {
      LONG was = w->button->isChecked() ? 1 : 0;
      if (w->button->isCheckable()) setChecked(w->button, SHORT1FROMMP(mp1) != 0);
      return MRFROMLONG(was);
    }
    case BM_QUERYCHECK:
      return MRFROMLONG(w->button->isChecked() ? 1 : 0);
    case BM_CLICK:
      if (w->button->isEnabled()) w->button->click();
      return MRFROMLONG(0);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

std::unique_ptr<Window> makeButton(QWidget* parent, PCSZ text, ULONG style, PVOID,
                                   PVOID presParams) {
  auto w = std::make_unique<ButtonWindow>();
  QAbstractButton* b = nullptr;
  bool push = false;
  switch (buttonType(style)) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
      b = new QCheckBox(parent);
      break;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
      b = new QRadioButton(parent);
      setAccessibleRole(b, QAccessible::RadioButton);  // before anything asks
      // Exclusivity comes from the dialog's groups, which take precedence
      // over Qt's siblings; an automatic radio button stays auto-exclusive
      // all the same, since that is what makes Qt tell assistive technology
      // it is a radio button and not a check box. A plain one is checked
      // only by its owner, so Qt must not clear it.
      b->setAutoExclusive(buttonType(style) == BS_AUTORADIOBUTTON);
      break;
    default: {
      auto* p = new QPushButton(parent);
      p->setAutoDefault(false);
      p->setDefault((style & BS_DEFAULT) != 0);
      b = p;
      push = true;
    }
  }
  QColor fg;
  if (foregroundOf(presParams, &fg)) {
    QPalette pal = b->palette();
    pal.setColor(QPalette::ButtonText, fg);
    pal.setColor(QPalette::WindowText, fg);
    b->setPalette(pal);
  }
  w->button = b;
  w->widget = b;
  w->setText(text ? text : "");
  // Plain check boxes and radio buttons only report the click; their owner
  // sets the check.
  bool manual = buttonType(style) == BS_CHECKBOX || buttonType(style) == BS_RADIOBUTTON;
  QObject::connect(b, &QAbstractButton::clicked, b, [b, push, manual](bool checked) {
    Window* self = fromWidget(b);
    if (!self || self->widget != b) return;
    if (manual) {
      QSignalBlocker block(b);
      setChecked(b, !checked);
    }
    if (push)
      notifyOwner(self, WM_COMMAND, MPFROMSHORT(SHORT(self->id)),
                  MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
    else
      notifyOwner(self, WM_CONTROL, MPFROM2SHORT(SHORT(self->id), BN_CLICKED),
                  MPFROMHWND(self->hwnd));
  });
  return w;
}

// ---- Static text ------------------------------------------------------------

// Painted by hand rather than with a QLabel: the text is never taken as
// markup, and the "~" mnemonic becomes an underlined letter.
class StaticText : public QWidget {
 public:
  explicit StaticText(QWidget* parent) : QWidget(parent) {
    setAccessibleRole(this, QAccessible::StaticText);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  QString text;
  ULONG style = 0;
  bool hasColor = false;
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor fg = hasColor && isEnabled() ? color
                                        : palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                                          QPalette::WindowText);
    p.setPen(fg);
    int flags = Qt::TextSingleLine;
    if (style & DT_CENTER) flags |= Qt::AlignHCenter;
    else if (style & DT_RIGHT) flags |= Qt::AlignRight;
    else flags |= Qt::AlignLeft;
    if (style & DT_VCENTER) flags |= Qt::AlignVCenter;
    else if (style & DT_BOTTOM) flags |= Qt::AlignBottom;
    else flags |= Qt::AlignTop;
    QString shown = text;
    if (style & DT_MNEMONIC) {
      flags |= Qt::TextShowMnemonic;
      shown = qtMnemonicText(text);
    }
    p.drawText(rect(), flags, shown);
  }
};

struct StaticWindow : Window {
  StaticText* label = nullptr;
  std::string raw;
  std::string text() const override { return raw; }
  void setText(const std::string& s) override {
    raw = s;
    label->text = fromCp437(s.c_str(), int(s.size()));
    label->setAccessibleName(QString(label->text).remove(QLatin1Char('~')));
    label->update();
  }
};

MRESULT StaticProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

std::unique_ptr<Window> makeStatic(QWidget* parent, PCSZ text, ULONG style, PVOID,
                                   PVOID presParams) {
  auto w = std::make_unique<StaticWindow>();
  auto* label = new StaticText(parent);
  label->style = style;
  label->hasColor = foregroundOf(presParams, &label->color);
  w->label = label;
  w->widget = label;
  w->setText(text ? text : "");
  return w;
}

}  // namespace

// Called by WinInitialize (and again after a test reset) so that
// WinCreateWindow and WinDlgBox can build these classes.
void registerDialogControlFactories() {
  registerControlFactory(WC_ENTRYFIELD, Kind::EntryField, EntryFieldProc, makeEntryField);
  registerControlFactory(WC_BUTTON, Kind::Button, ButtonProc, makeButton);
  registerControlFactory(WC_STATIC, Kind::Static, StaticProc, makeStatic);
}

}  // namespace pm
