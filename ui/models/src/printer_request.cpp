// An incoming print job of the remote side ("printer_request"): the user picks the default or a selected printer,
// may keep the choice for later jobs, and confirms (the core is told the printer) or cancels (the core is told
// nothing).

#include <algorithm>

#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/printer_options.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

namespace {

using bridge::SessionId;
using common::Node;
using common::Nodes;

struct PrintChoice {
  std::string choice;  // "" the default printer, "selected" the selected one
  std::vector<std::string> printers;
  std::string printer;
  bool saveSettings = false;
  bool dontShowAgain = false;
};

constexpr int kRowHeight = 30;
constexpr int kMinRows = 3;
constexpr int kMaxRows = 8;

Node radio(bool selected, std::function<void()> pick) {
  common::RadioNode r;
  r.selected = selected;
  r.on_selected = std::move(pick);
  return r;
}

Node checkbox(std::string label, bool value, std::function<void()> flip) {
  common::CheckboxNode box;
  box.label = std::move(label);
  box.value = value;
  box.on_changed = [flip = std::move(flip)](std::optional<bool>) { flip(); };
  return box;
}

Node tappable(std::string label, std::function<void()> tap) {
  common::TextNode t;
  t.text = std::move(label);
  t.on_tap = std::move(tap);
  return t;
}

void store(bridge::ParlaneImpl* core, std::string key, std::string value) {
  if (core == nullptr) return;
  runtime::start_detached([](bridge::ParlaneImpl* c, std::string k, std::string v) -> runtime::Task<void> {
    (void)co_await c->mainSetLocalOption(k, v);
  }(core, std::move(key), std::move(value)));
}

}  // namespace

void FfiModel::handlePrinterRequest(const Json& event, const std::string& sessionId) {
  common::OverlayDialogManager* manager = dialogManager();
  bridge::ParlaneImpl* core = context_.core();
  if (manager == nullptr || core == nullptr) return;
  auto id_field = event.find("id");
  if (id_field == event.end() || !id_field->is_number_integer()) {
    log("printer_request without an integer id: " + event.dump());
    return;
  }
  const int64_t raw_id = id_field->get<int64_t>();
  if (raw_id < INT32_MIN || raw_id > INT32_MAX) {
    log("printer_request id out of range: " + std::to_string(raw_id));
    return;
  }
  const int32_t id = static_cast<int32_t>(raw_id);
  const std::string path = text_field(event, "path");
  const common::PrinterOptions stored = common::PrinterOptions::load(*core, core->mainGetAppNameSync().value_or(""));
  auto state = std::make_shared<PrintChoice>();
  state->choice = stored.action == "selected" ? "selected" : "";  // a stored "dismiss" starts as the default printer
  state->printers = stored.printerNames;
  state->printer = stored.printerName;
  state->saveSettings = core->mainGetLocalOption("allow-printer-dialog-save").value_or("") == "Y";
  common::DialogEnvironment* env = &context_.dialogs;
  SessionId sid(sessionId);

  start([](common::OverlayDialogManager* m, common::DialogEnvironment* e, std::shared_ptr<PrintChoice> s, SessionId session,
           int32_t job, std::string file) -> runtime::Task<void> {
    auto shown = m->show<bool>([=](common::DialogControls<bool>& c) {
      auto pick = [s, c](std::string choice) {
        return [s, c, choice] {
          s->choice = choice;
          c.setState();
        };
      };
      Nodes content;
      content.push_back(common::text(e->tr("print-incoming-job-confirm-tip")));
      content.push_back(common::row({radio(s->choice.empty(), pick("")),
                                     tappable(e->tr("use-the-default-printer-tip"), pick(""))}));
      content.push_back(common::row({radio(s->choice == "selected", pick("selected")),
                                     tappable(e->tr("use-the-selected-printer-tip"), pick("selected"))}));
      Nodes rows;
      for (const std::string& name : s->printers) {
        common::BoxNode line;
        line.width = 500;
        line.height = kRowHeight;
        if (name == s->printer) line.fill = common::Argb{s->choice == "selected" ? 0xFF0071FFu : 0x330071FFu};
        line.child.push_back(tappable(name, [s, c, name] {
          if (s->choice != "selected") return;  // a printer is picked only while the selected printer is used
          s->printer = name;
          c.setState();
        }));
        rows.push_back(line);
      }
      common::BoxNode list;
      list.width = 500;
      list.height = kRowHeight * std::clamp(static_cast<int>(rows.size()), kMinRows, kMaxRows);
      list.child.push_back(common::column(std::move(rows)));
      content.push_back(list);
      content.push_back(checkbox(e->tr("save-settings-tip"), s->saveSettings, [s, c, e] {
        s->saveSettings = !s->saveSettings;
        store(e->core(), "allow-printer-dialog-save", s->saveSettings ? "Y" : "N");
        c.setState();
      }));
      content.push_back(checkbox(e->tr("dont-show-again-tip"), s->dontShowAgain, [s, c] {
        s->dontShowAgain = !s->dontShowAgain;
        c.setState();
      }));
      auto ok = [s, c, e, session, job, file] {
        const std::string printer = s->choice.empty() ? std::string() : s->printer;
        bridge::ParlaneImpl* bound = e->core();
        if (bound != nullptr) {
          runtime::start_detached([](bridge::ParlaneImpl* co, SessionId si, int32_t j, std::string f,
                                     std::string p) -> runtime::Task<void> {
            (void)co_await co->sessionPrinterResponse(si, j, f, p);
          }(bound, session, job, file, printer));
        }
        if (s->saveSettings || s->dontShowAgain) {
          store(bound, "printer-selected-name", printer);
          store(bound, "printer-incomming-job-action", s->choice);
        }
        if (s->dontShowAgain) store(bound, "allow-printer-auto-print", "Y");
        c.close(true);
      };
      auto cancel = [s, c, e] {
        if (s->dontShowAgain) store(e->core(), "printer-incomming-job-action", "dismiss");
        c.close(false);
      };
      common::CustomAlertDialog d;
      d.title = common::text(e->tr("Incoming Print Job"));
      d.content = common::column(std::move(content), 8);
      d.actions = Nodes{common::dialogButton(*e, "Cancel", cancel, {}, true), common::dialogButton(*e, "OK", ok)};
      d.onSubmit = ok;
      d.onCancel = cancel;
      d.max_width = 500;
      return d;
    });
    (void)co_await std::move(shown);
  }(manager, env, state, sid, id, path));
}

}  // namespace velmora::ui::models
