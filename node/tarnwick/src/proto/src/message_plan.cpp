#include "message_plan.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "tarnwick/proto/schema_names.hpp"

namespace tarnwick::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::OneofDescriptor;

// The messages whose JSON reading lets every key be missing: the ACL records and the network configuration.
bool reads_leniently(const Descriptor* d) {
  static const std::unordered_set<std::string> lenient = {"acl.Acl",     "acl.AclV1",     "acl.Chain",
                                                           "acl.Rule",    "acl.GroupInfo", "api.manage.NetworkConfig"};
  return lenient.count(schema_full_name(d)) != 0;
}

// The fields that hold a secret or a value derived from one (network secret, private key, group secret,
// credential secret, user token, session root key, secret proofs and digests).
bool holds_secret(const Descriptor* d, const FieldDescriptor* f) {
  static const std::unordered_set<std::string> secrets = {
      "api.manage.NetworkConfig.network_secret",
      "common.SecureModeConfig.local_private_key",
      "acl.GroupIdentity.group_secret",
      "api.instance.GenerateCredentialResponse.credential_secret",
      "web.HeartbeatRequest.user_token",
      "peer_rpc.PeerConnNoiseMsg2Pb.root_key_32",
      "peer_rpc.RelayNoiseMsg2Pb.root_key_32",
      "peer_rpc.PeerConnNoiseMsg2Pb.secret_proof_32",
      "peer_rpc.PeerConnNoiseMsg3Pb.secret_proof_32",
      "peer_rpc.PeerConnNoiseMsg3Pb.secret_digest",
      "peer_rpc.HandshakeRequest.network_secret_digest",
      "peer_rpc.ForeignNetworkRouteInfoEntry.network_secret_digest",
      "api.instance.ForeignNetworkEntryPb.network_secret_digest",
  };
  return secrets.count(schema_full_name(d) + "." + f->name()) != 0;
}

FieldSlot field_slot(const Descriptor* d, const FieldDescriptor* f) {
  FieldSlot slot;
  slot.field = f;
  slot.number = f->number();
  slot.key = field_schema_name(f);
  slot.redacted = holds_secret(d, f);
  return slot;
}

FieldSlot oneof_slot(const OneofDescriptor* o) {
  FieldSlot slot;
  slot.oneof = o;
  slot.key = o->name();
  slot.number = o->field(0)->number();
  for (int i = 0; i < o->field_count(); ++i) {
    const FieldDescriptor* member = o->field(i);
    slot.number = std::min(slot.number, member->number());
    slot.alternatives.emplace_back(upper_camel_case(field_schema_name(member)), member);
  }
  return slot;
}

// With `but_map_defaults`, maps of scalar or text values are allowed: they differ only where an entry's key or
// value holds its default.
bool writes_like_libprotobuf(const Descriptor* d, bool but_map_defaults) {
  // Types being checked further up count as unlike, which also ends recursion through recursive types.
  thread_local std::unordered_set<const Descriptor*> in_progress[2];
  auto& visiting = in_progress[but_map_defaults ? 1 : 0];
  if (!visiting.insert(d).second) return false;
  bool same = true;
  for (int i = 0; i < d->field_count() && same; ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->type() == FieldDescriptor::TYPE_GROUP) same = false;
    if (f->is_map()) {
      const auto value = f->message_type()->map_value()->cpp_type();
      if (!but_map_defaults || value == FieldDescriptor::CPPTYPE_MESSAGE || value == FieldDescriptor::CPPTYPE_FLOAT ||
          value == FieldDescriptor::CPPTYPE_DOUBLE) {
        same = false;
      }
      continue;
    }
    if (!f->is_repeated() && !f->has_presence() &&
        (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT || f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE)) {
      same = false;
    }
    if (same && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const MessagePlan& below = plan_for(f->message_type());
      same = but_map_defaults ? below.same_bytes_but_map_defaults : below.same_bytes_as_libprotobuf;
    }
  }
  for (int i = 0; i < d->oneof_decl_count() && same; ++i) {
    const OneofDescriptor* o = d->oneof_decl(i);
    if (o->is_synthetic()) continue;
    int low = o->field(0)->number(), high = low;
    for (int j = 0; j < o->field_count(); ++j) {
      low = std::min(low, o->field(j)->number());
      high = std::max(high, o->field(j)->number());
    }
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      if (f->containing_oneof() != o && f->number() > low && f->number() < high) same = false;
    }
  }
  visiting.erase(d);
  return same;
}

std::unique_ptr<MessagePlan> build_plan(const Descriptor* d) {
  auto plan = std::make_unique<MessagePlan>();
  plan->descriptor = d;
  plan->record_name = record_name(d);
  plan->lenient_json = reads_leniently(d);
  plan->is_timestamp = d->full_name() == "google.protobuf.Timestamp";
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() == nullptr) plan->record_order.push_back(field_slot(d, f));
  }
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    // proto3 optional fields sit in synthetic oneofs of their own; they are plain fields here.
    if (!d->oneof_decl(i)->is_synthetic()) plan->record_order.push_back(oneof_slot(d->oneof_decl(i)));
  }
  for (std::size_t i = 0; i < plan->record_order.size(); ++i) plan->key_index.emplace(plan->record_order[i].key, i);
  plan->wire_order = plan->record_order;
  plan->same_bytes_as_libprotobuf = writes_like_libprotobuf(d, false);
  plan->same_bytes_but_map_defaults = plan->same_bytes_as_libprotobuf || writes_like_libprotobuf(d, true);
  std::stable_sort(plan->wire_order.begin(), plan->wire_order.end(),
                   [](const FieldSlot& a, const FieldSlot& b) { return a.number < b.number; });
  return plan;
}

struct PlanCache {
  std::shared_mutex mutex;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessagePlan>> plans;
};

PlanCache& cache() {
  static PlanCache* instance = new PlanCache();  // never destroyed: plans are used until the very end
  return *instance;
}

const MessagePlan& shared_plan_for(const Descriptor* descriptor);

}  // namespace

const MessagePlan& plan_for(const Descriptor* descriptor) {
  // Each thread remembers the plans it used, so the shared lock is taken once per type and thread.
  thread_local std::unordered_map<const Descriptor*, const MessagePlan*> seen;
  auto known = seen.find(descriptor);
  if (known != seen.end()) return *known->second;
  const MessagePlan& plan = shared_plan_for(descriptor);
  seen.emplace(descriptor, &plan);
  return plan;
}

namespace {
const MessagePlan& shared_plan_for(const Descriptor* descriptor) {
  PlanCache& c = cache();
  {
    std::shared_lock lock(c.mutex);
    auto it = c.plans.find(descriptor);
    if (it != c.plans.end()) return *it->second;
  }
  auto plan = build_plan(descriptor);
  std::unique_lock lock(c.mutex);
  auto [it, inserted] = c.plans.emplace(descriptor, std::move(plan));
  return *it->second;
}
}  // namespace

}  // namespace tarnwick::proto
