// A stand-in desktop notification service for the tests and the demo: it
// owns org.freedesktop.Notifications on the session bus it is given
// (DBUS_SESSION_BUS_ADDRESS), writes every call it gets as one JSON line to
// the log file named on its command line, and takes commands on standard
// input, one a line:
//   invoke ID KEY   the operator chose action KEY of notification ID
//   close ID        notification ID was dismissed
// Its first log line is {"ready":true}, once it owns the name.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <QVariantMap>
#include <cstdio>
#include <unistd.h>

namespace {

QFile logFile;

void Log(const QJsonObject& o) {
  logFile.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + "\n");
  logFile.flush();
}

QJsonValue HintValue(const QVariant& v) {
  if (v.typeId() == QMetaType::UChar) return QJsonObject{{"byte", int(v.value<uchar>())}};
  return QJsonValue::fromVariant(v);
}

}  // namespace

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  using QObject::QObject;

 public slots:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
    const uint id = replaces ? replaces : ++lastId_;
    QJsonObject h;
    for (auto it = hints.begin(); it != hints.end(); ++it) h.insert(it.key(), HintValue(it.value()));
    Log({{"call", "Notify"}, {"id", int(id)}, {"app", app}, {"replaces", int(replaces)}, {"icon", icon},
         {"summary", summary}, {"body", body}, {"actions", QJsonArray::fromStringList(actions)}, {"hints", h},
         {"timeout", timeout}});
    return id;
  }
  void CloseNotification(uint id) {
    Log({{"call", "CloseNotification"}, {"id", int(id)}});
    emit NotificationClosed(id, 3);
  }
  QStringList GetCapabilities() { return {"actions", "body", "sound"}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "Kestrix/2 tests";
    version = "1";
    spec = "1.2";
    return "kx-notify-standin";
  }

 signals:
  void ActionInvoked(uint id, const QString& key);
  void NotificationClosed(uint id, uint reason);

 private:
  uint lastId_ = 0;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kx-notify-standin LOGFILE\n");
    return 2;
  }
  logFile.setFileName(QString::fromLocal8Bit(argv[1]));
  if (!logFile.open(QIODevice::WriteOnly | QIODevice::Append)) return 1;
  QDBusConnection bus = QDBusConnection::sessionBus();
  Notifications service;
  if (!bus.isConnected() ||
      !bus.registerObject("/org/freedesktop/Notifications", &service,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    std::fprintf(stderr, "kx-notify-standin: cannot own org.freedesktop.Notifications\n");
    return 1;
  }
  Log({{"ready", true}});

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    pending.append(buf, int(n));
    for (int nl; (nl = pending.indexOf('\n')) >= 0;) {
      const QStringList words = QString::fromUtf8(pending.left(nl)).split(' ', Qt::SkipEmptyParts);
      pending.remove(0, nl + 1);
      if (words.size() == 3 && words[0] == "invoke") emit service.ActionInvoked(words[1].toUInt(), words[2]);
      if (words.size() == 2 && words[0] == "close") emit service.NotificationClosed(words[1].toUInt(), 2);
    }
  });
  return app.exec();
}

#include "notify_standin.moc"
