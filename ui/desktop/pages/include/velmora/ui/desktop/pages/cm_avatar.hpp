#pragma once
// The connecting user's avatar in the connection manager's card. The avatar text comes from the other side: a
// "data:image/" text is decoded at once, an "http://" or "https://" address is fetched with a time limit and a cap
// on the bytes read, and any other text shows the fallback (the name's initial). Pictures are decoded only when
// their stated size is within a pixel limit, so a small file cannot make the decoder allocate a huge image.
// UI thread only.

#include <QImage>
#include <QNetworkReply>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace velmora::ui::desktop::pages {

inline constexpr int kAvatarMaxSide = 2048;
inline constexpr std::size_t kAvatarFetchCap = 2 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kAvatarFetchLimit{10000};

// The picture of encoded image bytes scaled to `size` by `size` (cropped to cover); none when the bytes are no
// image, or the image states a side of 0 or above kAvatarMaxSide.
std::optional<QImage> decodeAvatarImage(const QByteArray& bytes, int size);

// How an avatar text is shown.
enum class CmAvatarKind { fallback, data, web };
CmAvatarKind cmAvatarKind(const std::string& avatar);

struct CmAvatarLimits {
  std::chrono::milliseconds timeout = kAvatarFetchLimit;
  std::size_t cap = kAvatarFetchCap;
};

// What the fetches of a window gave, by address: a null image for one that failed. Cards are rebuilt on every
// change of the client list; an address is fetched once.
using CmAvatarCache = std::map<std::string, QImage>;

// Shows the fallback until a picture is decoded, then the picture clipped to `radius`.
class CmAvatarView final : public QWidget {
 public:
  CmAvatarView(const std::string& avatar, int size, double radius, QWidget* fallback, CmAvatarCache* cache = nullptr,
               CmAvatarLimits limits = {}, QWidget* parent = nullptr);
  ~CmAvatarView() override;
  bool showsPicture() const { return !picture_.isNull(); }
  // True while a fetch is running.
  bool fetching() const { return reply_ != nullptr; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void fetch(const QString& url);
  void finish(bool ok);
  void showPicture(const QImage& picture);

  int size_;
  double radius_;
  CmAvatarCache* cache_;
  std::string url_;
  CmAvatarLimits limits_;
  QPointer<QWidget> fallback_;
  QImage picture_;
  QNetworkAccessManager* network_ = nullptr;
  QPointer<QNetworkReply> reply_;
  QByteArray received_;
};

}  // namespace velmora::ui::desktop::pages
