#pragma once
// The page of one port-forward tab: it starts the peer's port-forward session and shows its forwards as the core
// stored them. A tunnel page lists each forward (local port → remote host and port) with a button that removes it
// and a row that adds one; an RDP page has a single row whose button asks the core for an RDP connection. A
// listening bar heads the table while a forward exists (always on an RDP page). An add the core refuses shows its
// error above the table and keeps the row's text. Destroying the page closes its session.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/models/port_forward_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::desktop::pages {

// The pattern a port field's whole text must match: a decimal number from 0 to 65535 without leading zeros.
inline constexpr const char* kPortFieldPattern =
    "^([0-9]|[1-9]\\d|[1-9]\\d{2}|[1-9]\\d{3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655[0-2]\\d|6553[0-5])$";

class PortForwardPage final : public QWidget {
 public:
  // `options` are the tab's start options (its port-forward and RDP flags are set here); `translate` gives the
  // window's texts.
  PortForwardPage(models::SessionContext& context, std::string peerId, models::StartOptions options,
                  std::function<std::string(const std::string&)> translate, QWidget* parent = nullptr);
  ~PortForwardPage() override;

  models::FFI& session() { return *ffi_; }
  bool isRdp() const { return rdp_; }
  // The rules shown (a tunnel page), for tests and the window's queries.
  const std::vector<models::PortForwardRule>& shownRules() const { return model_->rules(); }
  // The add row's fields and button, the listening bar, the error line and the RDP button (null on the other kind).
  QLineEdit* localPortField() const { return local_port_; }
  QLineEdit* remoteHostField() const { return remote_host_; }
  QLineEdit* remotePortField() const { return remote_port_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* newRdpButton() const { return new_rdp_; }
  QWidget* listeningBar() const { return listening_; }
  QLabel* errorLine() const { return error_; }
  // The remove button of the shown rule of that local port; null when none is shown.
  QPushButton* removeButton(int32_t localPort) const;
  // How many add, remove and RDP requests are still waiting for the core (tests wait for none).
  int pending() const { return pending_; }

 private:
  QWidget* makeHeader(bool withAction);
  QWidget* makeAddRow();
  QWidget* makeRdpRow();
  // Rebuilds the rule rows, the listening bar and the error line from the model.
  void refresh();
  runtime::Task<void> add();
  runtime::Task<void> remove(int32_t localPort);

  models::SessionContext& context_;
  std::function<std::string(const std::string&)> translate_;
  std::shared_ptr<models::FFI> ffi_;
  std::unique_ptr<models::PortForwardModel> model_;
  runtime::Subscription changes_;
  bool rdp_ = false;
  QWidget* listening_ = nullptr;
  QLabel* error_ = nullptr;
  QVBoxLayout* rows_ = nullptr;  // the rule rows (tunnel pages)
  QLineEdit* local_port_ = nullptr;
  QLineEdit* remote_host_ = nullptr;
  QLineEdit* remote_port_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* new_rdp_ = nullptr;
  int pending_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
