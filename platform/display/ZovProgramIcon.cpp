/*
 * Paints a rounded square with a white letter on a transparent ground and, for the ids of the
 * animation, adds a dot near the edge whose angle follows from the id.
 */
#include "ZovProgramIcon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace {

constexpr int kIconSize = 64;
constexpr std::int32_t kFirstFrameIcon = 502;

}  // namespace

QIcon ZovTrayIconImage(std::int32_t iconId) {
  QPixmap pixmap(kIconSize, kIconSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2B, 0x4C, 0x7E));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(4, 4, kIconSize - 8, kIconSize - 8, 12, 12);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(36);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("Q"));
  // A frame of the connected animation: a dot walking round the edge.
  if (iconId >= kFirstFrameIcon && iconId < kFirstFrameIcon + 7) {
    painter.translate(kIconSize / 2.0, kIconSize / 2.0);
    // The origin is now the centre, so each frame turns the dot 45 degrees further clockwise from
    // the top: 502 gives 45 and 508 gives 315.
    painter.rotate(45.0 * (iconId - kFirstFrameIcon + 1));
    painter.setBrush(QColor(0x7F, 0xD1, 0x5A));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(0, -kIconSize / 2.0 + 9), 6, 6);
  }
  painter.end();
  return QIcon(pixmap);
}
