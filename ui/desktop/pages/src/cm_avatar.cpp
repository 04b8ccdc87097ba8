#include "velmora/ui/desktop/pages/cm_avatar.hpp"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "velmora/base/trim.hpp"
#include "velmora/ui/common/formatters.hpp"

namespace velmora::ui::desktop::pages {

std::optional<QImage> decodeAvatarImage(const QByteArray& bytes, int size) {
  if (bytes.isEmpty() || size <= 0) return std::nullopt;
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The stated size decides before anything is decoded; a format that cannot state it is not read.
  const QSize stated = reader.size();
  if (!stated.isValid() || stated.width() <= 0 || stated.height() <= 0 || stated.width() > kAvatarMaxSide ||
      stated.height() > kAvatarMaxSide) {
    return std::nullopt;
  }
  QImage image;
  if (!reader.read(&image) || image.isNull() || image.size() != stated) return std::nullopt;
  // Cover the square, cropped to its middle.
  const QImage covered = image.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  return covered.copy((covered.width() - size) / 2, (covered.height() - size) / 2, size, size);
}

CmAvatarKind cmAvatarKind(const std::string& avatar) {
  const std::string_view text = velmora::trim_ascii_whitespace(avatar);
  if (text.starts_with("data:image/")) return CmAvatarKind::data;
  if (text.starts_with("http://") || text.starts_with("https://")) return CmAvatarKind::web;
  return CmAvatarKind::fallback;
}

CmAvatarView::CmAvatarView(const std::string& avatar, int size, double radius, QWidget* fallback,
                           CmAvatarCache* cache, CmAvatarLimits limits, QWidget* parent)
    : QWidget(parent), size_(size), radius_(radius), cache_(cache), limits_(limits), fallback_(fallback) {
  setObjectName(QStringLiteral("cmAvatar"));
  setFixedSize(size, size);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (fallback != nullptr) column->addWidget(fallback);
  switch (cmAvatarKind(avatar)) {
    case CmAvatarKind::data: {
      const auto bytes = common::avatar_data_url_bytes(velmora::trim_ascii_whitespace(avatar));
      if (!bytes) break;
      const QByteArray encoded(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
      if (auto picture = decodeAvatarImage(encoded, size_)) showPicture(*picture);
      break;
    }
    case CmAvatarKind::web: {
      url_ = std::string(velmora::trim_ascii_whitespace(avatar));
      if (cache_ != nullptr) {
        if (auto known = cache_->find(url_); known != cache_->end()) {
          if (!known->second.isNull()) showPicture(known->second);
          break;
        }
      }
      fetch(QString::fromStdString(url_));
      break;
    }
    case CmAvatarKind::fallback: break;
  }
}

CmAvatarView::~CmAvatarView() {
  if (reply_) {
    reply_->disconnect(this);
    reply_->abort();
  }
}

void CmAvatarView::fetch(const QString& url) {
  network_ = new QNetworkAccessManager(this);
  QNetworkRequest request{QUrl(url)};
  request.setTransferTimeout(static_cast<int>(limits_.timeout.count()));
  request.setMaximumRedirectsAllowed(5);
  reply_ = network_->get(request);
  QObject::connect(reply_, &QNetworkReply::readyRead, this, [this] {
    if (!reply_) return;
    received_ += reply_->readAll();
    // A body past the cap is no avatar: stop reading at once.
    if (static_cast<std::size_t>(received_.size()) > limits_.cap) finish(false);
  });
  QObject::connect(reply_, &QNetworkReply::finished, this, [this] {
    if (!reply_) return;
    received_ += reply_->readAll();
    const bool ok = reply_->error() == QNetworkReply::NoError &&
                    static_cast<std::size_t>(received_.size()) <= limits_.cap;
    finish(ok);
  });
}

void CmAvatarView::finish(bool ok) {
  QNetworkReply* reply = reply_;
  reply_ = nullptr;
  if (reply != nullptr) {
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
  }
  std::optional<QImage> picture;
  if (ok) picture = decodeAvatarImage(received_, size_);
  if (picture) showPicture(*picture);
  if (cache_ != nullptr) (*cache_)[url_] = picture.value_or(QImage());
  received_.clear();
}

void CmAvatarView::showPicture(const QImage& picture) {
  picture_ = picture;
  if (fallback_) fallback_->hide();
  update();
}

void CmAvatarView::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, size_, size_), radius_, radius_);
  painter.setClipPath(clip);
  painter.drawImage(QRect(0, 0, size_, size_), picture_);
}

}  // namespace velmora::ui::desktop::pages
