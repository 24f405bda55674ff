/*
 * Builds the update popup and places it in the corner of the primary screen. The constructor does
 * all of it: it fixes the window's size, lays out the children by pixel coordinates, connects the
 * buttons and moves the window last. Update runs the caller's function and accepts the dialog;
 * Cancel and the "x" reject it without running the function. The child widgets are owned by the
 * dialog through their parent argument.
 */
#include "notifier/form_desktop.h"

#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

namespace nimbal::notifier {

QPoint PopupPosition(const QRect& work_area, const QSize& popup) {
  // Adds the width to x because QRect::right() is one pixel less. A 1024 by 768 area at 0, 0 and a
  // 365 by 140 popup give 651, 620.
  int right = work_area.x() + work_area.width();
  int bottom = work_area.y() + work_area.height();
  return QPoint(right - popup.width() - kPopupMargin, bottom - popup.height() - kPopupMargin);
}

FormDesktop::FormDesktop(std::function<void()> open_installer)
    : QDialog(nullptr, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("ReVevedovavadu Backup Info"));
  setFixedSize(kPopupWidth, kPopupHeight);
  setWindowOpacity(kPopupOpacity);

  // Created first so that it lies beneath the widgets added later.
  auto* frame = new QFrame(this);  // Frame1
  frame->setFrameShape(QFrame::Box);
  frame->setGeometry(0, 0, kPopupWidth, kPopupHeight);

  auto* image = new QLabel(this);  // Image1
  image->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
  image->setGeometry(8, 8, 32, 32);

  auto* title = new QLabel(QStringLiteral("Nimbal - Automatic Updates"), this);  // Label1
  QFont arial(QStringLiteral("Arial"));
  arial.setBold(true);
  title->setFont(arial);
  title->setGeometry(48, 6, 280, 20);

  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  auto* warning = new QLabel(  // messageWarning
      QStringLiteral("Click the 'Update' button to install the latest updates for the Nimbal "
                     "application."),
      this);
  // The label's size is fixed, so a longer text still has to wrap into 30 pixels of height.
  warning->setWordWrap(true);
  warning->setFont(small);
  warning->setGeometry(48, 26, 310, 30);

  auto* advice = new QLabel(  // Label2
      QStringLiteral("Please ensure that there is no backup/restore operation that is currently "
                     "under progress. If so, please stop the backup/restore job and then continue "
                     "with the installation."),
      this);
  advice->setWordWrap(true);
  advice->setFont(small);
  advice->setGeometry(8, 58, 349, 44);

  auto* yes = new QPushButton(style()->standardIcon(QStyle::SP_DialogApplyButton),
                              QStringLiteral("Update"), this);  // Cmd_Yes
  yes->setToolTip(QStringLiteral("Update"));
  yes->setGeometry(205, 106, 72, 28);
  auto* no = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                             QStringLiteral("Cancel"), this);  // Cmd_No
  no->setToolTip(QStringLiteral("Cancel"));
  // Ends at 357, which leaves 8 pixels to the popup's right edge.
  no->setGeometry(285, 106, 72, 28);
  auto* close_button = new QPushButton(QStringLiteral("x"), this);  // Command1
  // Starts at 341, clear of the title, which ends at 328.
  close_button->setGeometry(kPopupWidth - 24, 4, 20, 20);

  // The function is captured by copy because the click comes after the constructor's parameter is
  // gone. The popup closes only once it has returned.
  connect(yes, &QPushButton::clicked, this, [this, open_installer] {
    open_installer();
    accept();
  });
  connect(no, &QPushButton::clicked, this, &QDialog::reject);
  connect(close_button, &QPushButton::clicked, this, &QDialog::reject);

  QScreen* screen = QGuiApplication::primaryScreen();
  QRect work_area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // An empty work area would push the popup off the screen, so the whole screen is used instead.
  if (work_area.isEmpty() && screen != nullptr) work_area = screen->geometry();
  move(PopupPosition(work_area, size()));
}

}  // namespace nimbal::notifier
