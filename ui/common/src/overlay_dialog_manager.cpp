#include "velmora/ui/common/overlay_dialog_manager.hpp"

#include <algorithm>

namespace velmora::ui::common {

void BackNavigation::add(std::string name, std::function<bool()> handler) {
  remove(name);
  handlers_.emplace_back(std::move(name), std::move(handler));
}

void BackNavigation::remove(const std::string& name) {
  std::erase_if(handlers_, [&](const auto& h) { return h.first == name; });
}

bool BackNavigation::navigate_back() {
  // A handler may remove itself (or others) while it runs: walk a copy, newest first.
  const auto handlers = handlers_;
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if (it->second && it->second()) return true;
  }
  return false;
}

bool BackNavigation::has(const std::string& name) const {
  return std::any_of(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.first == name; });
}

OverlayTarget* OverlayKeyState::state() const {
  if (target_ != nullptr) return target_;
  return root_ ? root_() : nullptr;
}

void DialogEntry::pointer_up_on_mask() {
  const bool inside = std::exchange(inner_click_, false);
  if (!inside && click_mask_dismiss_) dismiss();
}

bool DialogEntry::key_event(int key, bool down) {
  switch (key) {
    case kKeyEscape:
      if (down && body_.onCancel) body_.onCancel();
      return true;
    case kKeyEnter:
    case kKeyKeypadEnter:
      if (tab_pressed_ || !body_.onSubmit) return false;
      if (down) body_.onSubmit();
      return true;
    case kKeyTab:
      if (down) tab_pressed_ = true;  // the view moves the focus
      return true;
    default:
      return false;
  }
}

void DialogEntry::setState() {
  if (completed_ || !build_) return;
  body_ = build_();
  tab_pressed_ = false;  // a new focus scope and Tab flag for every build
  if (inserted_ && target_ != nullptr) target_->rebuild(*this);
}

void DialogEntry::dismiss() {
  if (close_) close_(std::any());
}

OverlayDialogManager::OverlayDialogManager(runtime::Scheduler& scheduler, BackNavigation& back,
                                           std::function<void(const std::string&)> log)
    : scheduler_(scheduler), back_(back), log_(std::move(log)) {}

OverlayDialogManager::~OverlayDialogManager() { dismissAll(); }

std::shared_ptr<DialogEntry> OverlayDialogManager::insert(
    const ShowOptions& options, std::function<CustomAlertDialog()> build, std::function<void(std::any)> complete,
    const std::function<void(std::shared_ptr<DialogEntry>)>& bind) {
  OverlayTarget* target = key_state_->state();
  if (target == nullptr) return nullptr;
  std::string tag = options.tag ? *options.tag : std::to_string(tag_count_++);
  // One dialog per tag: the earlier one would otherwise stay on screen with nothing left to close it.
  if (existing(tag)) dismissByTag(tag);

  auto entry = std::make_shared<DialogEntry>();
  entry->tag_ = tag;
  entry->build_ = std::move(build);
  entry->complete_ = std::move(complete);
  entry->click_mask_dismiss_ = options.clickMaskDismiss;
  entry->back_dismiss_ = options.backDismiss;
  entry->target_ = target;
  DialogEntry* raw = entry.get();
  entry->close_ = [this, raw](std::any result) { close_tag(raw->tag_, raw, std::move(result)); };
  bind(entry);
  dialogs_.emplace_back(tag, entry);
  entry->body_ = entry->build_();
  target->insert(*entry);
  entry->inserted_ = true;
  back_.add(tag, [raw] {
    if (raw->back_dismiss_) raw->dismiss();
    return true;  // a shown dialog always consumes the back request
  });
  return entry;
}

void OverlayDialogManager::forgetTarget(const OverlayTarget* target) {
  for (auto& [tag, entry] : dialogs_) {
    if (entry && entry->target_ == target) entry->target_ = nullptr;
  }
}

void OverlayDialogManager::complete_entry(DialogEntry& entry, std::any result) {
  if (!entry.completed_) {
    entry.completed_ = true;
    entry.complete_(std::move(result));
  }
  if (entry.inserted_ && entry.target_ != nullptr) {
    entry.inserted_ = false;
    entry.target_->remove(entry);
  }
}

void OverlayDialogManager::close_tag(const std::string& tag, const DialogEntry* which, std::any result) {
  auto it = std::find_if(dialogs_.begin(), dialogs_.end(), [&](const auto& d) { return d.second.get() == which; });
  std::shared_ptr<DialogEntry> keep;
  if (it != dialogs_.end()) {
    keep = it->second;
    dialogs_.erase(it);
  }
  if (keep) {
    complete_entry(*keep, std::move(result));
    // The entry's callbacks may be running right now (a button's press closed it): free it on a later turn.
    scheduler_.post([keep] {});
  }
  back_.remove(tag);
}

void OverlayDialogManager::dismissAll() {
  auto dialogs = std::exchange(dialogs_, {});
  for (auto& [tag, entry] : dialogs) {
    complete_entry(*entry, std::any());
    back_.remove(tag);
  }
  if (!dialogs.empty()) scheduler_.post([dialogs = std::move(dialogs)] {});
}

void OverlayDialogManager::dismissByTag(const std::string& tag) {
  auto it = std::find_if(dialogs_.begin(), dialogs_.end(), [&](const auto& d) { return d.first == tag; });
  if (it != dialogs_.end()) {
    close_tag(tag, it->second.get(), std::any());
  } else {
    back_.remove(tag);
  }
}

bool OverlayDialogManager::existing(const std::string& tag) const {
  return std::any_of(dialogs_.begin(), dialogs_.end(), [&](const auto& d) { return d.first == tag; });
}

std::vector<std::string> OverlayDialogManager::tags() const {
  std::vector<std::string> out;
  for (const auto& d : dialogs_) out.push_back(d.first);
  return out;
}

DialogEntry* OverlayDialogManager::entry(const std::string& tag) const {
  for (const auto& d : dialogs_) {
    if (d.first == tag) return d.second.get();
  }
  return nullptr;
}

DialogEntry* OverlayDialogManager::top() const { return dialogs_.empty() ? nullptr : dialogs_.back().second.get(); }

void OverlayDialogManager::setMobileActionsOverlayVisible(bool visible,
                                                          const std::function<void(const std::string&)>& store) {
  if (store) store(visible ? "Y" : "N");
  mobile_actions_visible_.set(visible);
}

void OverlayDialogManager::loadMobileActionsOverlayVisible(const std::string& stored_option) {
  mobile_actions_visible_.set(stored_option != "N");
}

}  // namespace velmora::ui::common
