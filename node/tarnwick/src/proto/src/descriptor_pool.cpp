/*
 * Holds the descriptors of the embedded schema in one pool for the whole process and builds
 * dynamic messages from them. A look-up first makes sure, through a once_flag, that the embedded
 * files have been added, and then searches by full name. The handle it returns carries a shared
 * pointer to the pool beside the descriptor, which a DynamicMessage keeps for as long as it lives.
 * Broken schema data and misused field names end the process, while find_pool_message reports an
 * unknown name with an empty handle.
 */
#include "tarnwick/proto/descriptor_pool.hpp"

#include <cstdlib>
#include <mutex>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/reflection.h>

#include "velmora/log/log.hpp"

namespace tarnwick::proto {

// The pool with the factory of its dynamic messages. Files are added under `mutex` only; look-ups and message
// creation are thread-safe in the protobuf runtime and happen outside it.
class SchemaPool {
 public:
  // The factory is given the address of pool_, so pool_ must stay declared before it: it is then
  // constructed first and destroyed last.
  SchemaPool() : factory_(&pool_) {}

  // Adds the embedded files the pool does not hold yet.
  void add_embedded_files() {
    // Each once_flag admits one caller, but callers with different flags can arrive together. The
    // mutex makes the second wait and then find the files present.
    std::lock_guard lock(mutex_);
    google::protobuf::FileDescriptorSet set;
    std::string_view bytes = detail::embedded_route_schema();
    if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) stop("the embedded descriptor set does not decode");
    for (const auto& file : set.file()) {
      // Skipping known files makes repeated calls harmless. The set must list a file after its
      // imports, because BuildFile fails when a dependency is not in the pool yet.
      if (pool_.FindFileByName(file.name()) != nullptr) continue;
      if (pool_.BuildFile(file) == nullptr) stop("the embedded descriptor set does not build: " + file.name());
    }
  }

  const google::protobuf::Descriptor* find(std::string_view full_name) const {
    return pool_.FindMessageTypeByName(std::string(full_name));
  }

  std::unique_ptr<google::protobuf::Message> create(const google::protobuf::Descriptor* d) const {
    // The prototype stays with the factory and New() gives the caller a message to own. That
    // message must not outlive the factory, hence the pool pointer in the handles.
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(d)->New());
  }

  [[noreturn]] static void stop(const std::string& why) {
    VELMORA_LOG_ERROR("tarnwick::proto::descriptor_pool", "{}", why);
    std::abort();
  }

 private:
  std::mutex mutex_;
  google::protobuf::DescriptorPool pool_;
  mutable google::protobuf::DynamicMessageFactory factory_;
};

namespace {

// The one pool of the process; it lives until exit, so descriptor pointers stay valid everywhere.
std::shared_ptr<SchemaPool> process_pool() {
  // The shared pointer is allocated and not deleted, so no destructor runs at exit while other
  // static objects may still use descriptors. Initialising the static is thread-safe.
  static std::shared_ptr<SchemaPool>* pool = new std::shared_ptr<SchemaPool>(std::make_shared<SchemaPool>());
  return *pool;
}

MessageDescriptorHandle lookup(std::once_flag& guard, std::string_view full_name) {
  std::shared_ptr<SchemaPool> pool = process_pool();
  // call_once returns only after the files are in, whichever thread adds them, so the search below
  // cannot run too early.
  std::call_once(guard, [&] { pool->add_embedded_files(); });
  const google::protobuf::Descriptor* d = pool->find(full_name);
  if (d == nullptr) SchemaPool::stop("descriptor for message type `" + std::string(full_name) + "` not found");
  return MessageDescriptorHandle{pool, d};
}

// Each flag lets add_embedded_files run once more; after the first run, those calls find nothing
// left to add.
std::once_flag sync_route_info_request_guard;
std::once_flag route_peer_infos_guard;
std::once_flag route_peer_info_guard;
std::once_flag any_lookup_guard;

const google::protobuf::FieldDescriptor* message_field(const google::protobuf::Descriptor* d, std::string_view name) {
  const auto* f = d->FindFieldByName(std::string(name));
  if (f == nullptr || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
    SchemaPool::stop("no message field `" + std::string(name) + "` in " + d->full_name());
  }
  return f;
}

}  // namespace

MessageDescriptorHandle sync_route_info_request_descriptor() {
  return lookup(sync_route_info_request_guard, "peer_rpc.SyncRouteInfoRequest");
}
MessageDescriptorHandle route_peer_infos_descriptor() { return lookup(route_peer_infos_guard, "peer_rpc.RoutePeerInfos"); }
MessageDescriptorHandle route_peer_info_descriptor() { return lookup(route_peer_info_guard, "peer_rpc.RoutePeerInfo"); }

MessageDescriptorHandle find_pool_message(std::string_view full_name) {
  std::shared_ptr<SchemaPool> pool = process_pool();
  std::call_once(any_lookup_guard, [&] { pool->add_embedded_files(); });
  const google::protobuf::Descriptor* d = pool->find(full_name);
  if (d == nullptr) return {};
  return MessageDescriptorHandle{pool, d};
}

DynamicMessage::DynamicMessage(MessageDescriptorHandle type)
    : type_(std::move(type)), message_(type_.pool->create(type_.descriptor)) {}

void DynamicMessage::set_message_field(std::string_view field_name, DynamicMessage value) {
  const auto* f = message_field(descriptor(), field_name);
  // Types are compared by descriptor address, so a value of the same name from another pool is
  // refused.
  if (f->message_type() != value.descriptor()) SchemaPool::stop("wrong message type for " + f->full_name());
  // release() hands the value's message over to the parent, which deletes it from then on. Passing
  // the DynamicMessage by value makes the caller give it up.
  message_->GetReflection()->SetAllocatedMessage(message_.get(), value.message_.release(), f);
}

void DynamicMessage::add_message_field(std::string_view field_name, DynamicMessage value) {
  const auto* f = message_field(descriptor(), field_name);
  // The field must also be repeated, since the value is appended to the elements already there.
  if (f->message_type() != value.descriptor() || !f->is_repeated()) {
    SchemaPool::stop("wrong message type for " + f->full_name());
  }
  message_->GetReflection()->AddAllocatedMessage(message_.get(), f, value.message_.release());
}

velmora::Result<void, DecodeError> dynamic_message_merge(DynamicMessage& message, std::string_view bytes) {
  return merge_from_bytes(message.message(), bytes, UnknownFields::kKeep);
}

velmora::Result<void, DecodeError> transcode_to_dynamic(DynamicMessage& message,
                                                        const peer_rpc::RoutePeerInfo& record) {
  // The two types share no C++ class, so the record goes through its wire bytes, which are matched
  // by field number. Fields the dynamic type lacks are asked to be kept as unknown fields.
  std::string bytes = encode(record);
  return dynamic_message_merge(message, bytes);
}

}  // namespace tarnwick::proto
