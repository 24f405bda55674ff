// Draws the pictures of the progress windows into a folder: the backup and
// restore animations (12 frames each), the Cancel, Pause and Resume button
// pictures and the window icon. Shapes only, so it needs no display and no
// fonts; the build runs it to fill the "images" folder beside the programs.
//
//   progress_images OUTPUT_FOLDER
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>
#include <cmath>
#include <cstdio>

namespace {

// Must equal kAnimationFrames in progress_dialogs.cpp: LoadFrames there asks for numbers 00 to 11
// and drops the whole animation when one is missing.
constexpr int kFrames = 12;
const QColor kBackground(243, 242, 236);
const QColor kBlue(38, 110, 180);
const QColor kLightBlue(150, 195, 235);
const QColor kPaper(255, 255, 255);
const QColor kGrey(110, 110, 110);

// The fill is needed because a new QImage holds uninitialised pixels. The alpha channel lets
// Button start fully transparent, so the corners around a disc stay clear.
QImage Canvas(int width, int height, const QColor& fill) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(fill);
  return image;
}

// Offsets and radii grow with scale around the centre, while the outline stays 2 wide. At 1.2 the
// shape reaches 26 * 1.2 = 31.2 to each side, so centred at x = 204 it ends at 235.2 on the
// 240-pixel frame.
void DrawCloud(QPainter& p, QPointF centre, double scale) {
  p.setPen(QPen(kBlue, 2));
  p.setBrush(kLightBlue);
  QPainterPath cloud;
  // The ellipses overlap. The default odd-even rule would leave holes there; with the winding rule
  // simplified() merges them into one outline without inner edges.
  cloud.setFillRule(Qt::WindingFill);
  cloud.addEllipse(centre + QPointF(-14, 2) * scale, 12 * scale, 9 * scale);
  cloud.addEllipse(centre + QPointF(0, -5) * scale, 14 * scale, 12 * scale);
  cloud.addEllipse(centre + QPointF(14, 2) * scale, 12 * scale, 9 * scale);
  // Fills the gap below the middle ellipse, down to the bottom of the outer two (2 + 9 = 11), for
  // a flat base.
  cloud.addRect(QRectF(centre + QPointF(-14, 2) * scale, QSizeF(28, 9) * scale));
  p.drawPath(cloud.simplified());
}

void DrawComputer(QPainter& p, QPointF top_left) {
  p.setPen(QPen(kGrey, 2));
  p.setBrush(QColor(220, 220, 215));
  p.drawRoundedRect(QRectF(top_left, QSizeF(40, 28)), 3, 3);
  p.setBrush(kLightBlue);
  p.drawRect(QRectF(top_left + QPointF(5, 4), QSizeF(30, 18)));
  p.setBrush(kGrey);
  p.drawRect(QRectF(top_left + QPointF(14, 30), QSizeF(12, 4)));
}

void DrawPage(QPainter& p, QPointF centre) {
  p.setPen(QPen(kGrey, 1.5));
  p.setBrush(kPaper);
  QPolygonF page;
  page << centre + QPointF(-7, -9) << centre + QPointF(3, -9) << centre + QPointF(7, -5)
       << centre + QPointF(7, 9) << centre + QPointF(-7, 9);
  p.drawPolygon(page);
  for (int line = -3; line <= 5; line += 4) {
    p.drawLine(centre + QPointF(-4, line), centre + QPointF(4, line));
  }
}

// One frame of the computer-to-cloud animation; a restore runs it backwards.
QImage AnimationFrame(int frame, bool upload) {
  QImage image = Canvas(240, 64, kBackground);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  DrawComputer(p, QPointF(12, 16));
  DrawCloud(p, QPointF(204, 32), 1.2);
  p.setPen(QPen(kLightBlue, 2, Qt::DashLine));
  p.drawLine(QPointF(60, 32), QPointF(176, 32));
  // Twelve frames have 11 steps between them, so frame 0 gives 0 and frame 11 gives 1. Without the
  // cast the integer division would give 0 for every frame but the last.
  const double t = static_cast<double>(frame) / (kFrames - 1);
  // Backup frames go from x = 64 to 168 and restore frames from 168 to 64. The sine below lifts
  // the page by up to 6 pixels midway and by practically nothing at both ends.
  const double x = upload ? 64 + t * 104 : 168 - t * 104;
  DrawPage(p, QPointF(x, 32 - 6 * std::sin(t * 3.14159)));
  return image;
}

QImage Button(void (*draw)(QPainter&)) {
  QImage image = Canvas(32, 32, Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p);
  return image;
}

void DrawCancel(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(200, 50, 45));
  p.drawEllipse(QRectF(2, 2, 28, 28));
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(11, 11), QPointF(21, 21));
  p.drawLine(QPointF(21, 11), QPointF(11, 21));
}

void DrawPause(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  p.drawEllipse(QRectF(2, 2, 28, 28));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(11, 9, 4, 14));
  p.drawRect(QRectF(18, 9, 4, 14));
}

void DrawResume(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 150, 70));
  p.drawEllipse(QRectF(2, 2, 28, 28));
  p.setBrush(Qt::white);
  QPolygonF triangle;
  triangle << QPointF(12, 9) << QPointF(23, 16) << QPointF(12, 23);
  p.drawPolygon(triangle);
}

void DrawIcon(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  // DrawCloud sets its own pen, in the same blue as the square, so the outline blends in and the
  // light fill stands out. At 0.55 the cloud is 52 * 0.55 = 28.6 wide, inside the square's 30.
  DrawCloud(p, QPointF(16, 17), 0.55);
}

bool Save(const QImage& image, const QString& path) {
  if (image.save(path, "PNG")) return true;
  std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  // "&=" still evaluates its right side after a failure, so one unwritable picture doesn't keep
  // the others from being tried; the exit status tells of it at the end.
  bool ok = true;
  for (int i = 0; i < kFrames; ++i) {
    const QString number = QString("%1").arg(i, 2, 10, QChar('0'));
    ok &= Save(AnimationFrame(i, true), folder + "/backup_" + number + ".png");
    ok &= Save(AnimationFrame(i, false), folder + "/restore_" + number + ".png");
  }
  ok &= Save(Button(DrawCancel), folder + "/cancel.png");
  ok &= Save(Button(DrawPause), folder + "/pause.png");
  ok &= Save(Button(DrawResume), folder + "/resume.png");
  ok &= Save(Button(DrawIcon), folder + "/icon.png");
  return ok ? 0 : 1;
}
