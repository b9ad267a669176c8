// Getting the operator's attention: the display's bell, the window
// manager's attention request, and desktop notifications through the
// freedesktop notification service on the session bus.
//
// Notifications never wait for the bus. Each Notify is sent as an
// asynchronous call whose reply arrives later in the same event loop; the
// id the service hands back is kept per (owner, tag), so a later
// notification of that pair replaces the one on screen. While a call of a
// pair is on its way, a newer notification of that pair waits for its
// reply (and for the id) rather than putting up a second one. The
// service's signals (an action chosen, a notification closed) are taken
// only from the owner of the service's well-known name.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "pm/pm_internal.h"

namespace pm {

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";
const char* const kActionKey = "edit";
const char* const kDefaultKey = "default";

struct Pair {
  HWND owner;
  ULONG tag;
  bool operator<(const Pair& o) const { return owner != o.owner ? owner < o.owner : tag < o.tag; }
};

// What is sent, kept in Qt's terms once converted from the code page.
struct Note {
  QString appName, summary, body, icon, desktopEntry, soundName, actionLabel;
  ULONG urgency = NU_NORMAL;
};

struct PairState {
  uint id = 0;               // the service's id of the one on screen, 0 for none
  bool inFlight = false;     // a Notify of this pair awaits its reply
  std::optional<Note> next;  // the newest one asked for meanwhile
};

std::map<Pair, PairState> g_pairs;
std::map<uint, Pair> g_byId;
// Whether the service takes markup in bodies; unknown (and so assumed,
// escaping being harmless there) until it has answered.
std::optional<bool> g_bodyMarkup;
bool g_capsAsked = false;

QString textOf(PCSZ s) { return s ? fromCp437(s) : QString(); }

// A line break of the platform's texts is a newline to the service.
QString bodyOf(PCSZ s) {
  QString t = textOf(s);
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return t;
}

// The session bus the desktop announces, or none: DBUS_SESSION_BUS_ADDRESS,
// else the user's bus socket in XDG_RUNTIME_DIR. Never an autolaunched
// bus, which would start a daemon of its own for this one program and
// leave it running.
QDBusConnection bus() {
  static std::optional<QDBusConnection> c;
  if (!c) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    const std::string userBus = runtime && *runtime ? std::string(runtime) + "/bus" : std::string();
    if (address && *address)
      c = QDBusConnection::sessionBus();
    else if (!userBus.empty() && stat(userBus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      c = QDBusConnection::connectToBus(QStringLiteral("unix:path=") + QString::fromStdString(userBus),
                                        QStringLiteral("kx-user-bus"));
    else
      c = QDBusConnection(QStringLiteral("kx-no-bus"));  // never connected
  }
  return *c;
}

class Listener : public QObject {
  Q_OBJECT
 public slots:
  void actionInvoked(uint id, const QString& key) {
    auto it = g_byId.find(id);
    if (it == g_byId.end()) return;
    const ULONG which = key == QLatin1String(kActionKey) ? NA_ACTION : NA_DEFAULT;
    WinPostMsg(it->second.owner, WM_NOTIFYACTION, MPFROMLONG(static_cast<LONG>(it->second.tag)),
               MPFROMLONG(static_cast<LONG>(which)));
  }
  void notificationClosed(uint id, uint) {
    auto it = g_byId.find(id);
    if (it == g_byId.end()) return;
    auto p = g_pairs.find(it->second);
    if (p != g_pairs.end() && p->second.id == id) p->second.id = 0;
    g_byId.erase(it);
  }
};

Listener* g_listener = nullptr;

// Subscribes to the service's signals once per connection.
bool connectBus() {
  QDBusConnection c = bus();
  if (!c.isConnected()) return false;
  if (g_listener) return true;
  g_listener = new Listener;
  c.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), g_listener,
            SLOT(actionInvoked(uint, QString)));
  c.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), g_listener,
            SLOT(notificationClosed(uint, uint)));
  return true;
}

void askCapabilities() {
  if (g_capsAsked || g_bodyMarkup) return;
  g_capsAsked = true;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
  auto* w = new QDBusPendingCallWatcher(bus().asyncCall(m), g_listener);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, w, [](QDBusPendingCallWatcher* call) {
    QDBusPendingReply<QStringList> r = *call;
    g_capsAsked = false;
    if (!r.isError()) g_bodyMarkup = r.value().contains(QStringLiteral("body-markup"));
    call->deleteLater();
  });
}

void failed(const Pair& p) {
  WinPostMsg(p.owner, WM_NOTIFYFAILED, MPFROMLONG(static_cast<LONG>(p.tag)), nullptr);
}

void send(const Pair& p, const Note& n);

void onReply(const Pair& p, QDBusPendingCallWatcher* call) {
  QDBusPendingReply<uint> r = *call;
  call->deleteLater();
  auto it = g_pairs.find(p);
  if (it == g_pairs.end()) return;
  PairState& s = it->second;
  s.inFlight = false;
  if (r.isError()) {
    s.id = 0;
    failed(p);
  } else {
    if (s.id && s.id != r.value()) g_byId.erase(s.id);
    s.id = r.value();
    g_byId[s.id] = p;
  }
  if (s.next) {
    Note n = *s.next;
    s.next.reset();
    send(p, n);
  }
}

void send(const Pair& p, const Note& n) {
  PairState& s = g_pairs[p];
  if (!connectBus()) {
    failed(p);
    return;
  }
  askCapabilities();
  QString body = n.body;
  if (g_bodyMarkup.value_or(true)) body = body.toHtmlEscaped();
  QStringList actions;
  actions << QString::fromLatin1(kDefaultKey) << QString();
  if (!n.actionLabel.isEmpty()) actions << QString::fromLatin1(kActionKey) << n.actionLabel;
  QVariantMap hints;
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(n.urgency)));
  if (!n.desktopEntry.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), n.desktopEntry);
  if (!n.soundName.isEmpty()) hints.insert(QStringLiteral("sound-name"), n.soundName);
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  m << n.appName << s.id << n.icon << n.summary << body << actions << hints << int(-1);
  s.inFlight = true;
  auto* w = new QDBusPendingCallWatcher(bus().asyncCall(m), g_listener);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, w, [p](QDBusPendingCallWatcher* call) { onReply(p, call); });
}

}  // namespace

}  // namespace pm

using namespace pm;

// QApplication::beep rings the display's bell (XBell on X11).
BOOL WinAlarm(HWND, ULONG) {
  if (!QApplication::instance()) return FALSE;
  QApplication::beep();
  return TRUE;
}

// QApplication::alert sets the window manager's "demands attention" state
// on the frame (the urgency hint), which it clears itself once the frame
// is activated.
BOOL WinFlashWindow(HWND frame, BOOL flash) {
  Window* w = find(frame);
  if (!w || !w->widget) return FALSE;
  if (flash) QApplication::alert(w->widget->window(), 0);
  return TRUE;
}

BOOL PmNotifyInit() {
  if (!QApplication::instance() || !connectBus()) return FALSE;
  askCapabilities();
  return TRUE;
}

BOOL PmNotify(HWND owner, ULONG tag, const NOTIFYDEF* d) {
  if (!QApplication::instance() || !d || !find(owner)) return FALSE;
  Note n;
  n.appName = textOf(d->appName);
  n.summary = textOf(d->summary);
  n.body = bodyOf(d->body);
  n.icon = textOf(d->iconName);
  n.desktopEntry = textOf(d->desktopEntry);
  n.soundName = textOf(d->soundName);
  n.actionLabel = textOf(d->actionLabel);
  n.urgency = d->urgency > NU_CRITICAL ? NU_CRITICAL : d->urgency;
  if (QWidget* w = find(owner)->widget) announceNotice(w->window(), n.summary, n.body);
  const Pair p{owner, tag};
  PairState& s = g_pairs[p];
  if (s.inFlight) {
    s.next = n;  // goes out with the id the call on its way brings back
    return TRUE;
  }
  send(p, n);
  return TRUE;
}

#include "attention.moc"
