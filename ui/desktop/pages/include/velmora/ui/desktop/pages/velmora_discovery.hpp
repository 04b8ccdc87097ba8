#pragma once
// The body of the LAN discovery dialog: a search field with the refresh beside it, and the devices the core found
// on the local network that match the query, each in a panel of its own (a click connects, its menu forgets it).
// It follows the devices and the discovering flag as they change. UI thread only.

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/common/velmora_devices.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace velmora::ui::desktop::pages {

// Whether `record` matches `query` (already trimmed and in lower case): its name, address and id joined with
// single blanks and in lower case hold it.
bool velmoraDiscoveryMatches(const common::VelmoraDevice& record, const std::string& query);

struct VelmoraDiscoveryDeps {
  common::ThemeData theme;
  runtime::Observable<std::vector<common::VelmoraDevice>>* devices = nullptr;
  runtime::Observable<bool>* discovering = nullptr;
  std::function<void()> discover;
  // A row's click: the device's target.
  std::function<void(const std::string& target)> choose;
  // The row menu's "删除设备".
  std::function<void(const common::VelmoraDevice& record)> forget;
};

class VelmoraDiscoveryBody final : public QWidget {
 public:
  explicit VelmoraDiscoveryBody(VelmoraDiscoveryDeps deps, QWidget* parent = nullptr);
  ~VelmoraDiscoveryBody() override;

  QLineEdit* query() const { return query_; }
  QToolButton* refresh() const { return refresh_; }
  // The rows shown, in the core's order (each named "velmora-discovery-row", its title as accessible name).
  std::vector<QWidget*> rows() const;

 private:
  void rebuild();
  QWidget* makeRow(const common::VelmoraDevice& record);

  VelmoraDiscoveryDeps deps_;
  QLineEdit* query_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  runtime::Subscription devices_changed_, discovering_changed_;
};

}  // namespace velmora::ui::desktop::pages
