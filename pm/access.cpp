// What assistive technology (Qt's AT-SPI bridge) is told about the layer's
// windows. Qt names its own widgets from their text, but the layer paints
// some widgets itself (static texts, the dialog window) and an entry field
// has no text of its own to be named by: a dialog names it with the static
// text that labels it on screen.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include <cstdlib>
#include <cstring>

#include "pm/pm_internal.h"

namespace pm {

namespace {

const char ROLE_PROPERTY[] = "pmAccessibleRole";

// Widgets that carry a role of their own get a plain accessible widget
// with that role; all others are left to Qt's factories.
QAccessibleInterface* roleFactory(const QString&, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  const QVariant role = object->property(ROLE_PROPERTY);
  if (!role.isValid()) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Role(role.toInt()));
}

// A label's text as a name: the mnemonic marker and the closing colon go.
QString labelName(const char* text) {
  QString name = fromCp437(text ? text : "");
  name.remove(QLatin1Char('~'));
  name = name.trimmed();
  if (name.endsWith(QLatin1Char(':'))) name.chop(1);
  return name.trimmed();
}

// How far `label` stands from `item` when it labels it on screen: just
// above it and overlapping it sideways, or on its left on the same row;
// -1 when it does neither. Dialog units, y growing upwards.
int labelDistance(const DLGITEMDEF& label, const DLGITEMDEF& item) {
  const int slack = 2;
  const bool sideways = label.x < item.x + item.cx && item.x < label.x + label.cx;
  const bool sameRow = label.y < item.y + item.cy && item.y < label.y + label.cy;
  if (sideways && label.y >= item.y + item.cy - slack) return std::abs(label.y - (item.y + item.cy));
  if (sameRow && label.x + label.cx <= item.x + slack) return std::abs(item.x - (label.x + label.cx));
  return -1;
}

}  // namespace

void installAccessibleFactory() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(roleFactory);
}

void setAccessibleRole(QWidget* widget, int role) {
  widget->setProperty(ROLE_PROPERTY, role);
}

// Entry fields and list boxes take the name of the nearest static text that
// labels them; a static text labels one item at most.
void nameItemsByLabels(const DLGTEMPLATEDEF* t, const std::vector<QWidget*>& widgets) {
  for (int i = 0; i < t->itemCount && i < int(widgets.size()); ++i) {
    const DLGITEMDEF& item = t->items[i];
    const bool needsLabel = item.cls && (std::strcmp(item.cls, WC_ENTRYFIELD) == 0 ||
                                         std::strcmp(item.cls, WC_LISTBOX) == 0);
    if (!needsLabel || !widgets[i]) continue;
    int best = -1, bestDistance = 0;
    for (int j = 0; j < t->itemCount; ++j) {
      if (!t->items[j].cls || std::strcmp(t->items[j].cls, WC_STATIC) != 0) continue;
      const int d = labelDistance(t->items[j], item);
      if (d >= 0 && (best < 0 || d < bestDistance)) best = j, bestDistance = d;
    }
    if (best >= 0) widgets[i]->setAccessibleName(labelName(t->items[best].text));
  }
}

}  // namespace pm
