#pragma once
// One address book of the account, as the address-book model drives it: its observable lists, the guarded pull,
// and the edits every kind answers (the per-entry book of the newer server, the legacy whole-document book, the
// placeholder). UI thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/rvks/peer.hpp"
#include "velmora/ui/models/account_env.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

inline constexpr const char* kPersonalAbName = "My address book";
inline constexpr const char* kLegacyAbName = "Legacy address book";
inline constexpr const char* kDummyAbName = "dummpy";

struct AbProfile {
  std::string guid;
  std::string name;
  std::string owner;
  std::optional<nlohmann::ordered_json> info;
  int64_t rule = 0;  // 1 read-only, 2 read/write, 3 full control
};

// What a book asks of its model.
class AbHost {
 public:
  virtual ~AbHost() = default;
  virtual int64_t maxPeerOneAb() const = 0;
  virtual std::string currentBookName() const = 0;
  virtual void saveCache() = 0;
  virtual void refreshTab() = 0;
  virtual std::vector<common::rvks::Peer> groupPeers() const = 0;
  virtual bool isLogin() const = 0;
  // The account expired (a 401): log out with the other models.
  virtual runtime::Task<void> expireLogin() = 0;
  virtual std::vector<std::string> currentSelectedTags() const = 0;
  virtual void setCurrentSelectedTags(std::vector<std::string> tags) = 0;
};

using TagColors = std::map<std::string, int64_t>;

class BaseAb {
 public:
  BaseAb(AccountEnv env, AbHost& host) : env_(std::move(env)), host_(host) {}
  virtual ~BaseAb() = default;
  BaseAb(const BaseAb&) = delete;
  BaseAb& operator=(const BaseAb&) = delete;

  runtime::Observable<std::vector<common::rvks::Peer>> peers;
  runtime::Observable<std::vector<std::string>> tags;
  runtime::Observable<TagColors> tagColors;
  runtime::Observable<std::vector<std::string>> selectedTags;
  runtime::Observable<std::string> pullError;
  runtime::Observable<std::string> pushError;
  runtime::Observable<bool> loading{false};
  bool initialized = false;

  virtual std::string name() const = 0;
  virtual bool isPersonal() const = 0;
  virtual bool canWrite() const = 0;
  virtual bool isLegacy() const { return false; }

  // Guarded: a pull of this book while one runs returns at once.
  runtime::Task<void> pullAb(bool quiet);

  virtual runtime::Task<bool> pullAbImpl(bool quiet) = 0;
  // None on success, else the error to show.
  virtual runtime::Task<std::optional<std::string>> addPeers(std::vector<nlohmann::ordered_json> peer_objects) = 0;
  virtual runtime::Task<bool> changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tag_names) = 0;
  virtual runtime::Task<bool> changeAlias(std::string id, std::string alias) = 0;
  virtual runtime::Task<bool> changeNote(std::string id, std::string note) = 0;
  virtual runtime::Task<bool> changeSharedPassword(std::string id, std::string password) = 0;
  virtual runtime::Task<bool> changePersonalHashPassword(std::string id, std::string hash) = 0;
  virtual runtime::Task<bool> deletePeers(std::vector<std::string> ids) = 0;
  virtual runtime::Task<bool> addTags(std::vector<std::string> tag_names, TagColors colours) = 0;
  virtual runtime::Task<bool> renameTag(std::string old_name, std::string new_name) = 0;
  virtual runtime::Task<bool> setTagColor(std::string tag, int64_t colour) = 0;
  virtual runtime::Task<bool> deleteTag(std::string tag) = 0;
  virtual runtime::Task<void> syncFromRecent(std::vector<common::rvks::Peer> recents) = 0;

  bool tagContainBy(const std::string& tag) const;
  // Keeps only the tags this book has in a peer object's "tags" (a "tags" that is no list goes).
  void removeNonExistentTags(nlohmann::ordered_json& peer_object) const;
  // A colour for a tag that has none, chosen from its name and the colours in use.
  int64_t pickColour(const std::string& tag) const;

 protected:
  // The failed read's text as pullError (unless quiet); a 401 then logs out.
  runtime::Task<void> pullFailed(const std::string& error, int status, bool quiet);
  std::string accessToken() const;

  AccountEnv env_;
  AbHost& host_;
  bool pullRunning_ = false;
};

}  // namespace velmora::ui::models
