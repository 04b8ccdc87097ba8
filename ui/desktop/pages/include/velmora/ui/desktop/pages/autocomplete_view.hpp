#pragma once
// The drop-down of the remote-ID field's suggestions: one entry per matching known peer (platform block, online dot,
// alias or grouped id, user and host, tag colours), or a progress indicator while nothing was loaded yet. A window
// of its own without activation, so the field keeps the focus while the user types. UI thread only.

#include <QFrame>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/common/rvks/peer.hpp"

class QVBoxLayout;

namespace velmora::ui::desktop::pages {

// The drop-down's height for n options: 52 for one, 146 for three, 193 for four, else 50 per option; at most 200.
int autocompleteDropdownHeight(std::size_t options);
inline constexpr int kAutocompleteMaxWidth = 319;

struct AutocompleteLook {
  std::function<std::string(const std::string&)> translate;
  // The current address book's colour of a tag (ARGB); none: tags are not painted.
  std::function<int64_t(const std::string&)> tagColor;
};

// One entry: 42 high; a press selects it.
class AutocompletePeerTile final : public QWidget {
  Q_OBJECT

 public:
  AutocompletePeerTile(const common::rvks::Peer& peer, const AutocompleteLook& look, std::function<void()> onSelect,
                       QWidget* parent = nullptr);
  const common::rvks::Peer& peer() const { return peer_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  common::rvks::Peer peer_;
  std::vector<std::uint32_t> tagColours_;
  std::function<void()> onSelect_;
};

class AutocompleteOptionsView final : public QFrame {
  Q_OBJECT

 public:
  explicit AutocompleteOptionsView(AutocompleteLook look, QWidget* parent = nullptr);
  // Shows the options (the progress indicator instead when `progress`); `onSelect` gets the chosen one.
  void setOptions(const std::vector<common::rvks::Peer>& options, bool progress,
                  std::function<void(const common::rvks::Peer&)> onSelect);
  bool showsProgress() const { return progress_; }
  std::vector<AutocompletePeerTile*> tiles() const;

 private:
  AutocompleteLook look_;
  QWidget* list_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QWidget* progressView_ = nullptr;
  bool progress_ = false;
};

}  // namespace velmora::ui::desktop::pages
