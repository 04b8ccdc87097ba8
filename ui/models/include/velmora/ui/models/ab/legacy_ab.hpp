#pragma once
// The single book of an older account server: read whole (GET /api/ab, gzip asked for) and written whole after
// every local edit (POST /api/ab with the book as JSON text in "data"). `licensedDevices` (0: no limit) caps the
// peers it keeps and takes in. And the placeholder book the model answers while it has no book of the current name.

#include "velmora/ui/models/ab/base_ab.hpp"

namespace velmora::ui::models {

class LegacyAb final : public BaseAb {
 public:
  using BaseAb::BaseAb;

  int64_t licensedDevices = 0;

  std::string name() const override { return kLegacyAbName; }
  bool isPersonal() const override { return true; }
  bool canWrite() const override { return true; }
  bool isLegacy() const override { return true; }

  // The book document: {"tags", "peers" (with "hash"), "tag_colors" as JSON text}.
  std::string serialize();
  // Replaces the book by a decoded document (online marks kept); the whole document is read before anything is
  // replaced. Outside input (the server's book, the cache): a fuzz target reads it.
  velmora::Result<void, std::string> deserialize(const nlohmann::ordered_json& document);
  runtime::Task<bool> pushAb(bool toastIfFail, bool toastIfSucc);

  runtime::Task<bool> pullAbImpl(bool quiet) override;
  runtime::Task<std::optional<std::string>> addPeers(std::vector<nlohmann::ordered_json> peer_objects) override;
  runtime::Task<bool> changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tag_names) override;
  runtime::Task<bool> changeAlias(std::string id, std::string alias) override;
  runtime::Task<bool> changeNote(std::string id, std::string note) override;
  runtime::Task<bool> changeSharedPassword(std::string id, std::string password) override;
  runtime::Task<bool> changePersonalHashPassword(std::string id, std::string hash) override;
  runtime::Task<bool> deletePeers(std::vector<std::string> ids) override;
  runtime::Task<bool> addTags(std::vector<std::string> tag_names, TagColors colours) override;
  runtime::Task<bool> renameTag(std::string old_name, std::string new_name) override;
  runtime::Task<bool> setTagColor(std::string tag, int64_t colour) override;
  runtime::Task<bool> deleteTag(std::string tag) override;
  runtime::Task<void> syncFromRecent(std::vector<common::rvks::Peer> recents) override;

 private:
  void colourUncoloured(TagColors& colours) const;
};

class DummyAb final : public BaseAb {
 public:
  using BaseAb::BaseAb;
  std::string name() const override { return kDummyAbName; }
  bool isPersonal() const override { return false; }
  bool canWrite() const override { return false; }
  runtime::Task<bool> pullAbImpl(bool) override { co_return false; }
  runtime::Task<std::optional<std::string>> addPeers(std::vector<nlohmann::ordered_json>) override {
    co_return std::string(kDummyAbName);
  }
  runtime::Task<bool> changeTagForPeers(std::vector<std::string>, std::vector<std::string>) override { co_return false; }
  runtime::Task<bool> changeAlias(std::string, std::string) override { co_return false; }
  runtime::Task<bool> changeNote(std::string, std::string) override { co_return false; }
  runtime::Task<bool> changeSharedPassword(std::string, std::string) override { co_return false; }
  runtime::Task<bool> changePersonalHashPassword(std::string, std::string) override { co_return false; }
  runtime::Task<bool> deletePeers(std::vector<std::string>) override { co_return false; }
  runtime::Task<bool> addTags(std::vector<std::string>, TagColors) override { co_return false; }
  runtime::Task<bool> renameTag(std::string, std::string) override { co_return false; }
  runtime::Task<bool> setTagColor(std::string, int64_t) override { co_return false; }
  runtime::Task<bool> deleteTag(std::string) override { co_return false; }
  runtime::Task<void> syncFromRecent(std::vector<common::rvks::Peer>) override { co_return; }
};

}  // namespace velmora::ui::models
