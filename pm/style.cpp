// The application's style: Qt's own, with the menu bar's overflow icon made
// on first use. A menu bar makes its overflow button, and that button's
// icon, when it is built, though the button shows only when the menu does
// not fit; reading that icon's images is the process's first image read,
// which loads Qt's image format plugins (about 4% of a 20-node start).
#include <QApplication>
#include <QIconEngine>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>

#include "pm/pm_internal.h"

namespace pm {

namespace {

// Stands for the base style's icon and asks the style for it the first
// time it is drawn or measured. It is never null: the style always has
// these icons, and a null one would change the button's size.
class FirstUseIconEngine : public QIconEngine {
 public:
  FirstUseIconEngine(const QStyle* style, QStyle::StandardPixmap which, const QWidget* widget)
      : style_(style), which_(which), widget_(const_cast<QWidget*>(widget)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    icon().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  // At a device pixel ratio of 1 the icon's pixmap is its engine's.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, 1.0, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, 1.0, mode, state).size();
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return icon().availableSizes(mode, state);
  }
  bool isNull() override { return false; }
  QString key() const override { return QStringLiteral("pm-first-use"); }
  QIconEngine* clone() const override { return new FirstUseIconEngine(*this); }

 private:
  const QIcon& icon() {
    if (!made_) {
      real_ = style_ ? style_->standardIcon(which_, nullptr, widget_.data()) : QIcon();
      made_ = true;
    }
    return real_;
  }
  const QStyle* style_;
  QStyle::StandardPixmap which_;
  QPointer<QWidget> widget_;
  bool made_ = false;
  QIcon real_;
};

class FirstUseIconStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override {
    if (!option && (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton))
      return QIcon(new FirstUseIconEngine(baseStyle(), which, widget));
    return QProxyStyle::standardIcon(which, option, widget);
  }
};

}  // namespace

// Wraps the style Qt chose (the platform's, or the one the user named with
// -style or QT_STYLE_OVERRIDE), so everything else looks as it would.
void installStyle() {
  QStyle* chosen = QApplication::style();
  QStyle* base = chosen ? QStyleFactory::create(chosen->name()) : nullptr;
  if (!base) return;  // a style that cannot be made again stays as it is
  QApplication::setStyle(new FirstUseIconStyle(base));
}

}  // namespace pm
