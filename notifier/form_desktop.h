// FormDesktop: the notifier's information popup, a small frameless window
// that stays on top in the bottom-right corner of the work area.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <functional>

namespace nimbal::notifier {

inline constexpr int kPopupWidth = 365;
inline constexpr int kPopupHeight = 140;
// The gap to the work area's right and bottom edges: 120 twips at the usual
// 15 twips per pixel.
inline constexpr int kPopupMargin = 8;
inline constexpr double kPopupOpacity = 200.0 / 255.0;

// The popup's top-left corner for a work area (x, y, width, height): the
// popup's right and bottom edges sit kPopupMargin inside the work area's,
// wherever the work area starts.
[[nodiscard]] QPoint PopupPosition(const QRect& work_area, const QSize& popup);

class FormDesktop : public QDialog {
 public:
  // `open_installer` runs when the user chooses Update.
  explicit FormDesktop(std::function<void()> open_installer);
};

}  // namespace nimbal::notifier
