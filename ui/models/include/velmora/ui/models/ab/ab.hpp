#pragma once
// A book of the newer account server (the personal book or a shared one), edited entry by entry: one request per
// change, the model pulling the book again afterwards. The GUID names the book in every request.

#include "velmora/ui/models/ab/base_ab.hpp"
#include "velmora/ui/utils/http/http_service.hpp"

namespace velmora::ui::models {

class Ab final : public BaseAb {
 public:
  Ab(AccountEnv env, AbHost& host, AbProfile profile, bool personal)
      : BaseAb(std::move(env), host), profile_(std::move(profile)), personal_(personal) {}

  const AbProfile& profile() const { return profile_; }
  void setSharedProfile(AbProfile profile) { profile_ = std::move(profile); }

  std::string name() const override { return personal_ ? kPersonalAbName : profile_.name; }
  bool isPersonal() const override { return personal_; }
  bool canWrite() const override { return personal_ || profile_.rule == 2 || profile_.rule == 3; }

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
  // One edit: the server's error text (empty: taken), or the request's own failure.
  runtime::Task<velmora::Result<std::string, std::string>> send(utils::HttpMethod method, std::string path,
                                                                std::string body);
  // One edit of an operation that answers a truth value: a refusal is a red notice, a failure a debug line.
  runtime::Task<bool> edit(utils::HttpMethod method, std::string path, std::string body, const char* what);
  bool hasPeer(const std::string& id) const;

  AbProfile profile_;
  bool personal_ = false;
};

}  // namespace velmora::ui::models
