// Draws the notifier's two icon files, the same arrow in two colours that the
// notifier alternates while an update waits:
//
//   notifier_icons OUTPUT_FOLDER
//
// writes OUTPUT_FOLDER/NLEUpdate1.ico and OUTPUT_FOLDER/NLEUpdate2.ico.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPolygon>
#include <cstdio>

namespace {

QImage Arrow(const QColor& disc, int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(1, 1, 30, 30);
  p.setBrush(Qt::white);
  const QPoint arrow[] = {{16, 5}, {26, 16}, {20, 16}, {20, 27}, {12, 27}, {12, 16}, {6, 16}};
  p.drawPolygon(arrow, 7);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: notifier_icons OUTPUT_FOLDER\n");
    return 2;
  }
  QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.mkpath(QStringLiteral("."))) return 1;
  const QColor colours[2] = {QColor(0x1f, 0x8a, 0x3c), QColor(0xe0, 0x8a, 0x00)};
  for (int i = 0; i < 2; ++i) {
    QString name = folder.filePath(QStringLiteral("NLEUpdate%1.ico").arg(i + 1));
    if (!Arrow(colours[i], 32).save(name, "ICO")) {
      std::fprintf(stderr, "notifier_icons: cannot write %s\n", name.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
