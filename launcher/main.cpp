// NimbalELaunchDrive: see launch_drive.h.
#include <QApplication>
#include <QMessageBox>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launch_drive.h"
#include "platform/display.h"

namespace {

// The plug-in prompt as a message box; without a display it is answered
// with Cancel, since nobody could see it.
class MessageBoxPrompt : public nimbal::launcher::InstallPrompt {
 public:
  MessageBoxPrompt(int argc, char** argv) : argc_(argc), argv_(argv) {}

  bool AskToInstall() override {
    // Windows are shown through X11 (XWayland on a Wayland desktop).
    if (nimbal::platform::ProbeDisplay() != nimbal::platform::DisplayKind::kX11) return false;
    QApplication app(argc_, argv_);
    QMessageBox box(QMessageBox::Information, QString::fromUtf8(nimbal::launcher::kInstallPromptTitle),
                    QString::fromUtf8(nimbal::launcher::kInstallPromptText),
                    QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
  }

 private:
  int argc_;
  char** argv_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  MessageBoxPrompt prompt(argc, argv);
  return nimbal::launcher::RunLauncher(nimbal::launcher::CommandWords(args), prompt);
}
