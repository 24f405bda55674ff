/*
 * Builds the job window and the prepare window and keeps them in step with their models by
 * polling: a timer takes a snapshot every 100 ms and the widgets are updated where it differs from
 * what is already shown. In the job window, user actions go the other way, from a button, the
 * slider or a close request into the model, and the widgets then follow from a snapshot. The
 * remembered snapshot also tells the animation which set of frames to play. Each constructor
 * creates its widgets before its first update, because that update writes to them.
 */
#include "engine/progress/progress_dialogs.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include "engine/progress/ui_thread.h"

namespace nimbal {
namespace {

constexpr int kRefreshIntervalMs = 100;
constexpr int kFrameIntervalMs = 100;
// Must equal kFrames in make_images.cpp: with a larger number here LoadFrames would miss a file
// and return no animation, with a smaller one the last frames would never play.
constexpr int kAnimationFrames = 12;
// A path longer than this may not fit the path box; moving the mouse over
// the window then explains how to read the rest of it.
constexpr int kLongPath = 120;
const char kLongPathTip[] =
    "If you are not able to view the complete file path, please click on file path displayed and "
    "navigate using the arrow keys.";

const QColor kBackground(243, 242, 236);

// Returns a null pixmap when the file is missing or cannot be read as a picture; callers test
// isNull() and do without it.
QPixmap LoadPicture(const QString& folder, const QString& name) {
  const QString path = folder + "/" + name;
  QPixmap picture;
  if (QFileInfo::exists(path)) picture.load(path);
  return picture;
}

// Gives either all the frames or an empty vector, so users of the result need only test for empty.
// Numbers are padded to two digits as the drawing program writes them: stem "backup" and 7 give
// "backup_07.png".
std::vector<QPixmap> LoadFrames(const QString& folder, const QString& stem) {
  std::vector<QPixmap> frames;
  for (int i = 0; i < kAnimationFrames; ++i) {
    QPixmap frame = LoadPicture(folder, QString("%1_%2.png").arg(stem).arg(i, 2, 10, QChar('0')));
    if (frame.isNull()) return {};  // a broken sequence is no animation
    frames.push_back(frame);
  }
  return frames;
}

// The colour equals the background of the animation frames, so their edges don't show against the
// window. Without the auto-fill flag a child widget would not paint its palette's window colour
// itself.
void PaintBackground(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, kBackground);
  palette.setColor(QPalette::Button, kBackground);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

// The bar's own text is off because a separate label beside it shows the percent.
QProgressBar* MakeBar(QWidget* parent, int maximum, const char* name) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setRange(0, maximum);
  bar->setValue(0);
  bar->setTextVisible(false);
  return bar;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, const char* name = nullptr) {
  auto* label = new QLabel(text, parent);
  if (name != nullptr) label->setObjectName(name);
  return label;
}

// A button that shows its picture, or its text when the picture is missing.
QPushButton* MakePictureButton(QWidget* parent, const QString& text, const QPixmap& picture,
                               const char* name) {
  auto* button = new QPushButton(parent);
  button->setObjectName(name);
  // A button with only a picture has no text, so this name is what accessibility tools, and the
  // tests, can read.
  button->setAccessibleName(text);
  button->setAutoDefault(false);  // Enter must not pause or resume the job
  if (picture.isNull()) {
    button->setText(text);
  } else {
    button->setIcon(picture);
    // Without this the icon would be drawn at the style's default size instead of the picture's
    // own.
    button->setIconSize(picture.size());
    button->setToolTip(text);
  }
  return button;
}

// Calls the setter only when the value differs from the one shown, or when forced for the first
// fill. Value and shown must have the same type, one with c_str(), and their bytes are read in the
// local 8-bit encoding.
template <typename Widget, typename Value>
void SetIfChanged(Widget* widget, const Value& value, const Value& shown, bool force,
                  void (Widget::*setter)(const QString&)) {
  if (force || value != shown) (widget->*setter)(QString::fromLocal8Bit(value.c_str()));
}

}  // namespace

ProgressImages::ProgressImages(const QString& folder)
    : backup_frames(LoadFrames(folder, "backup")),
      restore_frames(LoadFrames(folder, "restore")),
      cancel(LoadPicture(folder, "cancel.png")),
      pause(LoadPicture(folder, "pause.png")),
      resume(LoadPicture(folder, "resume.png")),
      icon(LoadPicture(folder, "icon.png")) {}

// The order matters: the slider gets its start value before its signal is connected, and the
// closing Refresh() comes after all widgets and both timers exist, since it uses them and their
// pointers have no initial value.
CBackupProgressDlg::CBackupProgressDlg(JobWindowModel* model, const QString& image_folder)
    : model_(model), images_(image_folder) {
  setObjectName("jobProgress");
  PaintBackground(this);
  if (!images_.icon.isNull()) setWindowIcon(images_.icon);
  // Without tracking, Qt sends move events only while a mouse button is held, and the long-path
  // tip would not appear on a plain move.
  setMouseTracking(true);

  animation_ = MakeLabel(this, QString(), "animation");
  animation_->setAlignment(Qt::AlignCenter);

  auto* group = new QGroupBox(this);
  group_label_ = MakeLabel(group, QString(), "details");
  QFont bold = group_label_->font();
  bold.setBold(true);
  group_label_->setFont(bold);
  action_label_ = MakeLabel(group, QString(), "action");
  path_ = new QPlainTextEdit(group);
  path_->setObjectName("path");
  path_->setReadOnly(true);
  // Two text lines plus 12 pixels, fixed so that a long path doesn't resize the window: a line
  // spacing of 17 gives 46.
  path_->setFixedHeight(path_->fontMetrics().lineSpacing() * 2 + 12);
  backup_type_ = MakeLabel(group, QString(), "backupType");
  file_size_ = MakeLabel(group, QString(), "fileSize");
  // The bar is finer than its percent label, so it can move between whole percents: 450 of 1000
  // bytes sets the job bar, which has the same range, to 450000.
  file_bar_ = MakeBar(group, static_cast<int>(kProgressScale), "fileBar");
  file_percent_ = MakeLabel(group, "0%", "filePercent");
  time_left_ = MakeLabel(group, QString(), "timeLeft");
  elapsed_ = MakeLabel(group, QString(), "elapsed");
  rate_ = MakeLabel(group, QString(), "rate");
  job_label_ = MakeLabel(group, QString(), "jobLabel");
  job_label_->setFont(bold);
  bytes_line_ = MakeLabel(group, QString(), "bytesLine");
  job_bar_ = MakeBar(group, static_cast<int>(kProgressScale), "jobBar");
  job_percent_ = MakeLabel(group, "0%", "jobPercent");
  bandwidth_label_ = MakeLabel(group, QString(), "bandwidthLabel");
  bandwidth_value_ = MakeLabel(group, QString(), "bandwidthValue");
  status_ = MakeLabel(group, QString(), "status");

  // The bandwidth controls are part of the window without being shown.
  auto* bandwidth_button = new QPushButton("Bandwidth", group);
  bandwidth_button->setObjectName("bandwidthButton");
  bandwidth_button->setAutoDefault(false);
  slider_ = new QSlider(Qt::Horizontal, group);
  slider_->setObjectName("bandwidthSlider");
  slider_->setRange(1, 100);
  slider_->setTickInterval(10);
  slider_->setTickPosition(QSlider::TicksBelow);
  // Set before the connection below, so this start value doesn't reach the model as a choice by
  // the user.
  slider_->setValue(100);
  auto* slider_low = MakeLabel(group, "1%");
  auto* slider_high = MakeLabel(group, "100%");
  // The casts give the list one element type; a braced list of mixed pointer types would not
  // compile here.
  for (QWidget* hidden : {static_cast<QWidget*>(bandwidth_button), static_cast<QWidget*>(slider_),
                          static_cast<QWidget*>(slider_low), static_cast<QWidget*>(slider_high)}) {
    hidden->setVisible(false);
  }
  QObject::connect(slider_, &QSlider::valueChanged,
                   [this](int value) { model_->SetBandwidthByUser(value); });

  auto* grid = new QGridLayout(group);
  // Three columns: only the last widget of a line advances row, so a new line can be put in
  // without renumbering the rest.
  int row = 0;
  grid->addWidget(group_label_, row++, 0, 1, 3);
  grid->addWidget(action_label_, row++, 0, 1, 3);
  grid->addWidget(path_, row++, 0, 1, 3);
  grid->addWidget(backup_type_, row++, 0, 1, 3);
  grid->addWidget(MakeLabel(group, "File Size :"), row, 0);
  grid->addWidget(file_size_, row++, 1, 1, 2);
  grid->addWidget(file_bar_, row, 0, 1, 2);
  grid->addWidget(file_percent_, row++, 2);
  grid->addWidget(MakeLabel(group, "Estimated time left :"), row, 0);
  grid->addWidget(time_left_, row++, 1, 1, 2);
  grid->addWidget(MakeLabel(group, "Time elapsed :"), row, 0);
  grid->addWidget(elapsed_, row++, 1, 1, 2);
  grid->addWidget(MakeLabel(group, "Transfer rate :"), row, 0);
  grid->addWidget(rate_, row++, 1, 1, 2);
  grid->addWidget(job_label_, row++, 0, 1, 3);
  grid->addWidget(bytes_line_, row++, 0, 1, 3);
  grid->addWidget(job_bar_, row, 0, 1, 2);
  grid->addWidget(job_percent_, row++, 2);
  grid->addWidget(bandwidth_label_, row, 0);
  grid->addWidget(bandwidth_value_, row++, 1, 1, 2);
  grid->addWidget(status_, row++, 0, 1, 3);
  // Hidden widgets take no room in a Qt layout, so these rows don't show as a gap.
  grid->addWidget(bandwidth_button, row, 0);
  grid->addWidget(slider_low, row, 1);
  grid->addWidget(slider_high, row++, 2);
  grid->addWidget(slider_, row++, 0, 1, 3);
  grid->setColumnStretch(1, 1);

  pause_ = MakePictureButton(this, "Pause", images_.pause, "pause");
  cancel_ = MakePictureButton(this, "Cancel", images_.cancel, "cancel");
  // Refreshing at once changes the button with the click instead of up to 100 ms later.
  QObject::connect(pause_, &QPushButton::clicked, [this] {
    model_->TogglePause();
    Refresh();
  });
  QObject::connect(cancel_, &QPushButton::clicked, [this] { reject(); });
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(pause_);
  buttons->addWidget(cancel_);
  // The keyboard starts on Pause/Resume: Space holds and releases the job.
  pause_->setFocus(Qt::OtherFocusReason);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(animation_);
  layout->addWidget(group);
  layout->addLayout(buttons);
  setMinimumWidth(460);

  refresh_timer_ = new QTimer(this);
  QObject::connect(refresh_timer_, &QTimer::timeout, [this] { Refresh(); });
  refresh_timer_->start(kRefreshIntervalMs);
  // Not started here: Refresh() starts and stops it with the state of the job.
  animation_timer_ = new QTimer(this);
  QObject::connect(animation_timer_, &QTimer::timeout, [this] { NextFrame(); });
  Refresh();
}

// QDialog::reject() is deliberately not called, as it would hide the window. The Cancel button,
// Escape and closeEvent all end up here.
void CBackupProgressDlg::reject() {
  model_->PauseByUser();
  Refresh();
}

// Ignoring the event makes close() return false and leaves the window visible; the request is then
// handled like Cancel.
void CBackupProgressDlg::closeEvent(QCloseEvent* event) {
  event->ignore();
  reject();
}

// The limit is exclusive: a path of 120 characters gives no tip, one of 121 does. The tip is also
// set on the path box, so hovering there shows it too. showText() takes screen coordinates, hence
// the mapping from the box's lower left corner.
void CBackupProgressDlg::mouseMoveEvent(QMouseEvent* event) {
  // Only the window's own area reaches here: the controls take their moves.
  if (path_->toPlainText().size() > kLongPath) {
    path_->setToolTip(kLongPathTip);
    QToolTip::showText(path_->mapToGlobal(QPoint(0, path_->height())), kLongPathTip, path_);
  }
  QDialog::mouseMoveEvent(event);
}

// The button names what a click will do, not the present state: a paused job shows "Resume".
void CBackupProgressDlg::ShowPauseButton(bool paused) {
  const QPixmap& picture = paused ? images_.resume : images_.pause;
  const QString text = paused ? "Resume" : "Pause";
  pause_->setAccessibleName(text);
  if (picture.isNull()) {
    pause_->setText(text);
  } else {
    pause_->setIcon(picture);
    pause_->setToolTip(text);
  }
}

// Picks the frames by the mode last shown, which Refresh() keeps current. The empty check must
// come first, since the modulo would otherwise divide by zero; with 12 frames, 11 is followed by
// 0.
void CBackupProgressDlg::NextFrame() {
  const auto& frames =
      shown_.mode == TransferProgress::kRestore ? images_.restore_frames : images_.backup_frames;
  if (frames.empty()) return;
  frame_ = (frame_ + 1) % frames.size();
  animation_->setPixmap(frames[frame_]);
}

// Compares one snapshot with the last one shown and touches only the widgets whose values changed.
// The first call updates everything, because the widgets don't yet match the default-made shown_.
void CBackupProgressDlg::Refresh() {
  const JobDisplay d = model_->Snapshot();
  const bool all = first_refresh_;
  const bool restore = d.mode == TransferProgress::kRestore;
  if (all || d.mode != shown_.mode) {
    group_label_->setText(restore ? "Restore Details:" : "Backup Details:");
    action_label_->setText(restore ? "Restoring..." : "Backing up...");
    job_label_->setText(restore ? "Total Restore Progress:" : "Total Backup Progress:");
    bandwidth_label_->setText(restore ? QString() : QString("Bandwidth used:"));
    // Starts the other sequence from its first picture, which is shown even while the animation
    // timer is stopped.
    frame_ = 0;
    const auto& frames = restore ? images_.restore_frames : images_.backup_frames;
    if (frames.empty()) {
      animation_->clear();
    } else {
      animation_->setPixmap(frames[0]);
    }
  }
  const std::string title = d.Title();
  if (all || title != shown_.Title()) setWindowTitle(QString::fromLocal8Bit(title.c_str()));
  // setPlainText() resets the cursor and the scroll position, so writing an unchanged path every
  // 100 ms would undo the user's reading along it with the arrow keys.
  if (all || d.path != shown_.path) {
    path_->setPlainText(QString::fromLocal8Bit(d.path.c_str()));
  }
  SetIfChanged(backup_type_, d.backup_type, shown_.backup_type, all, &QLabel::setText);
  SetIfChanged(file_size_, d.file_size, shown_.file_size, all, &QLabel::setText);
  SetIfChanged(time_left_, d.time_left, shown_.time_left, all, &QLabel::setText);
  SetIfChanged(elapsed_, d.elapsed, shown_.elapsed, all, &QLabel::setText);
  SetIfChanged(rate_, d.rate, shown_.rate, all, &QLabel::setText);
  SetIfChanged(bytes_line_, d.bytes_line, shown_.bytes_line, all, &QLabel::setText);
  SetIfChanged(bandwidth_value_, d.bandwidth, shown_.bandwidth, all, &QLabel::setText);
  SetIfChanged(status_, d.status, shown_.status, all, &QLabel::setText);
  if (all || d.file_position != shown_.file_position) {
    file_bar_->setValue(static_cast<int>(d.file_position));
    file_percent_->setText(QString("%1%").arg(d.file_percent));
  }
  if (all || d.job_position != shown_.job_position) {
    job_bar_->setValue(static_cast<int>(d.job_position));
    job_percent_->setText(QString("%1%").arg(d.job_percent));
  }
  // A slider the user is holding is not moved under the mouse. Signals are blocked while it is
  // set, or the model's own value would come back to it through SetBandwidthByUser() as if the
  // user had chosen it.
  if ((all || d.bandwidth_percent != shown_.bandwidth_percent) && !slider_->isSliderDown()) {
    const bool was = slider_->blockSignals(true);
    slider_->setValue(d.bandwidth_percent);
    slider_->blockSignals(was);
  }
  if (all || d.paused != shown_.paused) ShowPauseButton(d.paused);
  // The animation plays while the job runs and stands still while it waits.
  const bool animate = d.job_started && !d.paused;
  // Started only when idle: start() on a running timer begins its interval anew, and since both
  // intervals are 100 ms, doing so at each refresh could keep the next frame from coming.
  if (animate && !animation_timer_->isActive()) {
    animation_timer_->start(kFrameIntervalMs);
  } else if (!animate && animation_timer_->isActive()) {
    animation_timer_->stop();
  }
  // Must stay last, as the comparisons above need the previous snapshot.
  shown_ = d;
  first_refresh_ = false;
}

CPrepareBackupDlg::CPrepareBackupDlg(PreparationWindowModel* model, const QString& image_folder)
    : model_(model) {
  setObjectName("prepareProgress");
  setWindowTitle("Nimbal  E");
  PaintBackground(this);
  // A local is enough: the window icon and the button keep their own shared copies of the pixmaps
  // they use.
  const ProgressImages images(image_folder);
  if (!images.icon.isNull()) setWindowIcon(images.icon);

  auto* group = new QGroupBox("Preparing for Backup...", this);
  bar_ = MakeBar(group, 100, "prepareBar");
  percent_ = MakeLabel(group, "0%", "preparePercent");
  auto* text = MakeLabel(group, QString(), "prepareText");
  auto* grid = new QGridLayout(group);
  grid->addWidget(bar_, 0, 0);
  grid->addWidget(percent_, 0, 1);
  grid->addWidget(text, 1, 0, 1, 2);
  grid->setColumnStretch(0, 1);

  auto* cancel = MakePictureButton(this, "Cancel", images.cancel, "cancel");
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(buttons);
  setMinimumWidth(360);

  // Owned by the window as its parent, so it stops when the window is destroyed.
  auto* timer = new QTimer(this);
  QObject::connect(timer, &QTimer::timeout, [this] { ShowModel(); });
  timer->start(kRefreshIntervalMs);
  ShowModel();
}

// The base class is not called, so the request ends here and the window stays open.
void CPrepareBackupDlg::closeEvent(QCloseEvent* event) { event->ignore(); }

// Returning early on an unchanged percent also limits the trace to one line per change instead of
// ten a second. shown_percent_ starts at -1, so a first value of 0 is still shown and traced.
void CPrepareBackupDlg::ShowModel() {
  const PreparationDisplay d = model_->Snapshot();
  if (d.percent == shown_percent_) return;
  bar_->setValue(d.percent);
  percent_->setText(QString("%1%").arg(d.percent));
  shown_percent_ = d.percent;
  // How far the user saw the preparation go, for support.
  WindowTrace("Preparing for Backup... window shows %d%%", d.percent);
}

}  // namespace nimbal
