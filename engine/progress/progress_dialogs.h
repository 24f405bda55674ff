// The windows of a backup or restore: they show a progress model and pass
// the user's actions back to it, nothing more. Built and used on the
// user-interface thread only (ui_thread.h).
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <vector>

#include "engine/progress/job_progress.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;

namespace nimbal {

// The pictures of the windows, read from one folder; a missing file leaves
// that picture out (no animation, a button with its text).
struct ProgressImages {
  explicit ProgressImages(const QString& folder);
  std::vector<QPixmap> backup_frames;
  std::vector<QPixmap> restore_frames;
  QPixmap cancel, pause, resume, icon;
};

// The job window of a backup or a restore.
class CBackupProgressDlg : public QDialog {
 public:
  // The model must outlive the window.
  CBackupProgressDlg(JobWindowModel* model, const QString& image_folder);

 protected:
  // Cancel, Escape and the close button pause the job; the window stays.
  void reject() override;
  void closeEvent(QCloseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void Refresh();
  void NextFrame();
  void ShowPauseButton(bool paused);

  JobWindowModel* const model_;
  ProgressImages images_;
  JobDisplay shown_;
  bool first_refresh_ = true;
  size_t frame_ = 0;

  QLabel* animation_;
  QLabel* group_label_;
  QLabel* action_label_;
  QPlainTextEdit* path_;
  QLabel* backup_type_;
  QLabel* file_size_;
  QProgressBar* file_bar_;
  QLabel* file_percent_;
  QLabel* time_left_;
  QLabel* elapsed_;
  QLabel* rate_;
  QLabel* job_label_;
  QLabel* bytes_line_;
  QProgressBar* job_bar_;
  QLabel* job_percent_;
  QLabel* bandwidth_label_;
  QLabel* bandwidth_value_;
  QLabel* status_;
  QPushButton* cancel_;
  QPushButton* pause_;
  QSlider* slider_;
  QTimer* refresh_timer_;
  QTimer* animation_timer_;
};

// The prepare-backup window: a bar and its percent while a backup logs in
// and prepares its lists.
class CPrepareBackupDlg : public QDialog {
 public:
  // The model must outlive the window.
  CPrepareBackupDlg(PreparationWindowModel* model, const QString& image_folder);

  // Shows the model's percent now (the window also looks on a timer).
  void ShowModel();

 protected:
  // Cancel, Escape and the close button change nothing: the caller cancels
  // a backup through cancel.txt.
  void reject() override {}
  void closeEvent(QCloseEvent* event) override;

 private:
  PreparationWindowModel* const model_;
  QProgressBar* bar_;
  QLabel* percent_;
  int shown_percent_ = -1;
};

}  // namespace nimbal
