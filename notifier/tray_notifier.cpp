#include "notifier/tray_notifier.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QImageReader>
#include <QLocalSocket>
#include <QPainter>
#include <QPixmap>
#include <cstdio>
#include <cstring>

#include "notifier/form_desktop.h"
#include "notifier/installer.h"
#include "platform/ipc.h"

namespace nimbal::notifier {
namespace {

// A message is a number and a line end; anything longer is not one.
constexpr qint64 kMaxMessageBytes = 16;

// The program's own icon, shown until the first tick loads an icon file.
QIcon OwnIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1f, 0x6f, 0xb2));
  p.setPen(Qt::NoPen);
  p.drawEllipse(1, 1, 30, 30);
  p.setBrush(Qt::white);
  const QPoint arrow[] = {{16, 5}, {26, 16}, {20, 16}, {20, 27}, {12, 27}, {12, 16}, {6, 16}};
  p.drawPolygon(arrow, 7);
  return QIcon(pixmap);
}

}  // namespace

TrayNotifier::TrayNotifier(std::string program_folder)
    : program_folder_(std::move(program_folder)) {
  QAction* open = menu_.addAction(QStringLiteral("&Open"));  // mnuOpen
  QAction* update = menu_.addAction(QStringLiteral("&Update"));  // mnuStop
  menu_.addSeparator();  // Dash1
  QAction* shutdown = menu_.addAction(QStringLiteral("&Exit"));  // mnuShutdown
  QObject::connect(open, &QAction::triggered, [this] { ShowPopupThenExit(); });
  QObject::connect(update, &QAction::triggered, [this] { OpenInstallerThenExit(); });
  QObject::connect(shutdown, &QAction::triggered, [this] { Exit(); });

  tray_.setContextMenu(&menu_);
  tray_.setIcon(OwnIcon());
  QObject::connect(&tray_, &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::DoubleClick) ShowPopupThenExit();
                   });
  timer_.setInterval(kTickMs);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
}

void TrayNotifier::Start() {
  ListenForMessages(platform::RuntimeFolder() + "/" + kSocketName);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // From the event loop, so that the exit after the popup ends it.
    QTimer::singleShot(0, [this] { ShowPopupThenExit(); });
    return;
  }
  tray_.setToolTip(QString::fromUtf8(kFirstTip));
  tray_.show();
  timer_.start();
}

void TrayNotifier::Tick() {
  tray_.setToolTip(QString::fromUtf8(kUpdateTip));
  const char* name = second_icon_next_ ? kIcon2 : kIcon1;
  second_icon_next_ = !second_icon_next_;
  std::string path = program_folder_ + name;
  // An installed notifier's program folder is the user's; its icons are
  // installed with it.
  if (!QFileInfo::exists(QString::fromStdString(path)))
    path = std::string(NIMBAL_INSTALLED_ICONS) + (name + std::strlen("Images/"));
  // Only an icon file replaces the icon; anything else leaves the one shown.
  QImageReader reader(QString::fromStdString(path));
  if (reader.format() != "ico" || !reader.canRead()) return;
  QIcon icon(QString::fromStdString(path));
  if (!icon.isNull()) tray_.setIcon(icon);
}

void TrayNotifier::ShowPopupThenExit() {
  if (popup_open_ || ending_) return;
  popup_open_ = true;
  FormDesktop popup([] { OpenInstaller(); });
  popup.exec();
  popup_open_ = false;
  Exit();
}

void TrayNotifier::OpenInstallerThenExit() {
  if (ending_) return;
  OpenInstaller();
  Exit();
}

void TrayNotifier::Exit() {
  if (ending_) return;
  ending_ = true;
  timer_.stop();
  tray_.hide();
  server_.close();
  QCoreApplication::exit(0);
}

void TrayNotifier::ListenForMessages(const std::string& socket_path) {
  QString path = QString::fromStdString(socket_path);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  // This process holds the single-instance mutex, so a socket file left
  // there belongs to an instance that died.
  QLocalServer::removeServer(path);
  if (!server_.listen(path)) {
    std::fprintf(stderr, "NimbalNew: cannot listen on %s: %s\n", socket_path.c_str(),
                 server_.errorString().toLocal8Bit().constData());
    return;
  }
  QObject::connect(&server_, &QLocalServer::newConnection, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        QByteArray text = socket->read(kMaxMessageBytes);
        if (!text.contains('\n') && text.size() < kMaxMessageBytes) {
          socket->setProperty("partial", socket->property("partial").toByteArray() + text);
          return;
        }
        text = socket->property("partial").toByteArray() + text;
        socket->disconnectFromServer();
        HandleMessage(text.left(text.indexOf('\n')));
      });
    }
  });
}

void TrayNotifier::HandleMessage(const QByteArray& text) {
  bool ok = false;
  int message = text.trimmed().toInt(&ok);
  if (!ok) return;
  if (message == kMessageOpen) {
    ShowPopupThenExit();
  } else if (message == kMessageMenu) {
    menu_.popup(QCursor::pos());
  }
}

}  // namespace nimbal::notifier
