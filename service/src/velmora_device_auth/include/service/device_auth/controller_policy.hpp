#pragma once
// The controller policy of each account: which controller keys are still allowed, per key and for the whole file a
// counter of changes. A revocation changes it; a controller decision checks that it has not changed since the
// request was made. Stored as compact JSON beside the main configuration file, replaced crash-safely and read back.
//
// Threads: load and save take no lock; every read-modify-write of a policy and every controller decision holds
// policy_lock() from the load to the end of the save. They block on file input and output.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "velmora/base/marked_mutex.hpp"
#include "velmora/base/result.hpp"

namespace service::device_auth {

inline constexpr std::size_t kPolicyMaxBytes = 131072;
inline constexpr std::size_t kPolicyMaxDevices = 256;

inline constexpr std::string_view kPolicyDataDamaged = "主控授权数据异常";
inline constexpr std::string_view kPolicyPathInvalid = "授权路径无效";
inline constexpr std::string_view kPolicyVerifyFailed = "授权保存后核验失败";
inline constexpr std::string_view kAuthorisationUnavailable = "授权暂不可用";

struct PolicyEntry {
  bool allowed = false;
  std::uint64_t epoch = 0;
  bool operator==(const PolicyEntry&) const = default;
};

struct Policy {
  bool strict = false;
  std::uint64_t revision = 0;
  std::map<std::string, PolicyEntry> devices;  // byte-wise ascending keys
  bool operator==(const Policy&) const = default;
};

// "<stem>.controllers-<SHA-256 hex of the account's bytes>.json" beside the main configuration file.
std::filesystem::path controller_policy_path(std::string_view account);

// The policy a text holds: an object (or the array of its values in the order strict, revision, devices) with
// exactly its three members, entries likewise {allowed, epoch}; only white space after it; a device key given twice
// takes the later value; more than 256 devices or more than 131072 bytes refused. Errors give positions only.
velmora::Result<Policy, std::string> parse_controller_policy(std::string_view text);

// The written form: {"strict":…,"revision":…,"devices":{key:{"allowed":…,"epoch":…},…}}, compact, keys ascending.
std::string controller_policy_text(const Policy& policy);

// A missing file gives the default policy (nothing created); a file that is no regular file, or that cannot be
// read, fails with the system's reason.
velmora::Result<Policy, std::string> load_controller_policy(const std::filesystem::path& path);

// The steps of a save, for tests that make one fail.
enum class SaveStep { CreateDirectory, Entropy, CreateTemporary, Write, SyncFile, Close, Rename, SyncDirectory };
using SaveFault = std::function<bool(SaveStep)>;  // true: the step fails

// Writes the account's policy through a fresh ".controller-<uuid>.tmp" beside it (created exclusively, mode 0600,
// synced), renames it over the policy file, syncs the directory and reads the file back. Directories it creates get
// mode 0700. Any failure removes the temporary file; one before the rename leaves the old file as it was.
velmora::Result<void, std::string> save_controller_policy(std::string_view account, const Policy& policy,
                                                          const SaveFault& fault = {});

// Serialises every read-modify-write of a policy file and every controller decision; broken when a holder failed.
struct PolicyLockData {};
velmora::MarkedMutex<PolicyLockData>& policy_lock();

}  // namespace service::device_auth
