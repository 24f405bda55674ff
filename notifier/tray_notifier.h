// NimbalNew: tells the user that an update of the backup software is
// available and opens the installer's download address.
//
// It shows a blinking icon in the notification area. The icon's menu offers
// Open (the information popup), Update (the installer's address) and Exit; a
// double-click opens the popup. Every path that acts on the update ends the
// program. Without a notification area the popup shows at once. Other
// programs of the user may ask for the popup or the menu by writing "515" or
// "517" to the local socket NimbalNew.socket in the private runtime folder.
#pragma once

#include <QIcon>
#include <QLocalServer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <string>

namespace nimbal::notifier {

inline constexpr char kMutexName[] = "DiVAvazudu";
inline constexpr char kSocketName[] = "NimbalNew.socket";
inline constexpr char kFirstTip[] = "Nimbal - no scheduled backup job is in progress";
inline constexpr char kUpdateTip[] = "Install the latest updates for Nimbal";
inline constexpr char kIcon1[] = "Images/NLEUpdate1.ico";
inline constexpr char kIcon2[] = "Images/NLEUpdate2.ico";
inline constexpr int kTickMs = 1000;
// The socket messages: a double-click and a right-click on the icon.
inline constexpr int kMessageOpen = 515;
inline constexpr int kMessageMenu = 517;

class TrayNotifier {
 public:
  // `program_folder` is a host path ending in "/"; the icons are below it.
  explicit TrayNotifier(std::string program_folder);
  TrayNotifier(const TrayNotifier&) = delete;
  TrayNotifier& operator=(const TrayNotifier&) = delete;

  // Shows the icon and starts blinking, or shows the popup at once when
  // there is no notification area. The application's event loop does the
  // rest; the program ends through QCoreApplication::exit.
  void Start();

 private:
  void Tick();
  void ShowPopupThenExit();
  void OpenInstallerThenExit();
  void Exit();
  void ListenForMessages(const std::string& socket_path);
  void HandleMessage(const QByteArray& text);

  std::string program_folder_;
  QSystemTrayIcon tray_;
  QMenu menu_;
  QTimer timer_;
  QLocalServer server_;
  bool second_icon_next_ = true;
  bool popup_open_ = false;
  bool ending_ = false;
};

}  // namespace nimbal::notifier
