#include <atomic>
#include <cstring>
#include <future>
#include <optional>

#include "stack_checksum.hpp"
#include "stack_core.hpp"
#include "stack_output.hpp"
#include "stack_tcp_internal.hpp"
#include "tarnwick/gateway/stack_input_check.hpp"

namespace tarnwick::gateway {
namespace detail {
namespace {

// Interface index (1..255) to its stack; in jobs only.
std::array<StackCore*, 256> g_interfaces{};

err_t interface_output(netif* interface, pbuf* packet, const ip4_addr_t* next_hop) {
  (void)next_hop;
  auto* core = static_cast<StackCore*>(interface->state);
  if (core->pending_out.size() >= core->config.queue_limit) {
    // As from a full queue: TCP sends it again; nothing else of the stack waits on it.
    core->counters.output_dropped_full.fetch_add(1, std::memory_order_relaxed);
    return ERR_OK;
  }
  if (core->spare_taken.empty()) {
    std::lock_guard lock(core->spare_mutex);
    core->spare_taken.swap(core->spare);
  }
  std::vector<std::uint8_t> bytes;
  if (!core->spare_taken.empty()) {
    bytes = std::move(core->spare_taken.back());
    core->spare_taken.pop_back();
  }
  bytes.resize(packet->tot_len);
  pbuf_copy_partial(packet, bytes.data(), packet->tot_len, 0);
  if (core->receive_scale != TCP_RCV_SCALE) set_syn_window_scale(bytes, core->receive_scale);
  core->pending_out.push_back(std::move(bytes));
  note_pending_output(core);
  return ERR_OK;
}

// Stacks with packets waiting for the end of the job (in jobs only). Never destroyed: the stack thread
// outlives the process's static destructors, and stacks released late still reach it.
std::vector<StackCore*>& g_pending_output = *new std::vector<StackCore*>();

void hand_over(StackCore& core) {
  // The job's packets under one lock of the channel. Those that find it full or no longer read are dropped: TCP
  // sends them again; nothing else of the stack waits on them.
  const std::size_t queued = core.out.try_send_some(std::span<std::vector<std::uint8_t>>(core.pending_out));
  core.counters.output_packets.fetch_add(queued, std::memory_order_relaxed);
  if (queued < core.pending_out.size()) {
    core.counters.output_dropped_full.fetch_add(core.pending_out.size() - queued, std::memory_order_relaxed);
  }
  core.pending_out.clear();
  core.output_noted = false;
}

err_t interface_output_ip6(netif* interface, pbuf* packet, const ip6_addr_t* next_hop) {
  (void)interface;
  (void)packet;
  (void)next_hop;
  return ERR_RTE;
}

err_t interface_init(netif* interface) {
  auto* core = static_cast<StackCore*>(interface->state);
  interface->name[0] = 'v';
  interface->name[1] = 's';
  interface->mtu = core->config.mtu;
  interface->output = interface_output;
  interface->output_ip6 = interface_output_ip6;
  interface->flags = 0;  // bare IP: no link layer, no address resolution
  return ERR_OK;
}

// A received packet (checked IPv4, `length` its total length) in a one-piece buffer of the library. A TCP segment
// that is not a fragment is summed as it is copied, and the library's check of its checksum takes that sum (one
// pass over the payload instead of two). Any thread: the buffer is the only thing of the library it touches.
std::optional<InputPacket> copy_in(const std::uint8_t* bytes, std::uint32_t length) {
  pbuf* packet = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM);
  if (packet == nullptr) return std::nullopt;
  auto* to = static_cast<std::uint8_t*>(packet->payload);
  const std::size_t header = std::size_t{bytes[0] & 0x0Fu} * 4;
  const bool fragment = ((((std::uint32_t{bytes[6]} << 8) | bytes[7]) & 0x3FFFu) != 0);
  if (bytes[9] != IP_PROTO_TCP || fragment || header >= length) {
    std::memcpy(to, bytes, length);
    return InputPacket{packet, 0, 0};
  }
  std::memcpy(to, bytes, header);
  const int segment = static_cast<int>(length - header);
  const std::uint16_t sum = internet_sum_copy(to + header, bytes + header, static_cast<std::size_t>(segment));
  return InputPacket{packet, segment, sum};
}

// A buffer copy_in made that no queue took.
void free_input_buffer(pbuf* packet) {
  StackThread::get().run_here([packet] { pbuf_free(packet); });
}

void drain_input(const std::shared_ptr<StackCore>& core) {
  PacketQueue& batch = core->draining;
  {
    std::lock_guard lock(core->input_mutex);
    std::swap(batch, core->input);
    core->input_scheduled = false;
  }
  CurrentStack current(core.get());
  for (const InputPacket& queued : batch.packets) {
    pbuf* packet = queued.packet;
    auto* bytes = static_cast<const std::uint8_t*>(packet->payload);
    before_input(core.get(), std::span<const std::uint8_t>(bytes, packet->tot_len));
    if (queued.summed_length != 0) {
      remember_sum(bytes + (packet->tot_len - queued.summed_length), queued.summed_length, queued.sum);
    }
    if (core->interface->input(packet, core->interface.get()) != ERR_OK) pbuf_free(packet);
    forget_sum();
  }
  batch.packets.clear();
}

// Stacks whose input this thread holds for the rest of its burst (their input_scheduled is set: other threads'
// packets join the held ones). A list for each thread; it is empty whenever its thread waits.
thread_local std::vector<std::shared_ptr<StackCore>> t_held_input;

void drain_held_input() {
  if (t_held_input.empty()) return;
  std::vector<std::shared_ptr<StackCore>> held;
  held.swap(t_held_input);
  auto drain_all = [](std::vector<std::shared_ptr<StackCore>>& cores) {
    for (const auto& core : cores) drain_input(core);
  };
  if (StackThread::inside_job()) {
    StackThread::get().post([held = std::move(held), drain_all]() mutable { drain_all(held); });
    return;
  }
  StackThread::get().run_here([&held, &drain_all] { drain_all(held); });
  // The list's storage serves the next burst.
  held.clear();
  if (t_held_input.empty()) t_held_input.swap(held);
}

}  // namespace

void note_pending_output(StackCore* core) {
  if (core->output_noted) return;
  core->output_noted = true;
  g_pending_output.push_back(core);
}

void flush_stack_output() {
  if (g_pending_output.empty()) return;
  std::vector<StackCore*> pending;
  pending.swap(g_pending_output);
  for (StackCore* core : pending) hand_over(*core);
}

void flush_and_forget_output(StackCore* core) {
  if (!core->output_noted) return;
  hand_over(*core);
  std::erase(g_pending_output, core);
}

std::uint64_t next_wait_id() {
  static std::atomic<std::uint64_t> id{0};
  return ++id;
}

StackError stack_error(StackErrc code, std::string message) { return StackError{code, std::move(message)}; }

StackCore* core_of_interface_index(std::uint8_t index) { return g_interfaces[index]; }
void register_interface(StackCore* core) { g_interfaces[core->interface_index] = core; }
void unregister_interface(StackCore* core) { g_interfaces[core->interface_index] = nullptr; }

std::uint32_t StackCore::window_for(const tcp_pcb* pcb) const {
  // A 16-bit window field scaled by the connection's shift: without the peer's scale option the window stays below
  // 64 KiB.
  const bool scaled = (pcb->flags & TF_WND_SCALE) != 0;
  const std::uint32_t largest = scaled ? 0xFFFFu << pcb->rcv_scale : 0xFFFFu;
  const std::uint32_t window = std::min<std::uint32_t>(config.tcp.receive, largest);
  return std::max<std::uint32_t>(window, TCP_MSS);
}

StackCore::~StackCore() {
  input.free_all();
  draining.free_all();
  if (!interface) return;
  abort_interface_connections(this);
  // Removing an interface with an address makes the library reset every connection of that address, other
  // stacks' too: the address is taken off first.
  ip4_addr_set_zero(ip_2_ip4(&interface->ip_addr));
  netif_remove(interface.get());
  unregister_interface(this);
  // The resets just made still reach the owner, if it reads.
  flush_and_forget_output(this);
}

}  // namespace detail

StackResult<std::shared_ptr<StackNet>> StackNet::create(const StackConfig& config) {
  if (auto hooks = check_stack_hooks(); !hooks) return velmora::err(std::move(hooks).error());
  auto [sender, receiver] = velmora::async::channel<std::vector<std::uint8_t>>(std::max<std::size_t>(config.queue_limit, 1));
  auto* raw = new detail::StackCore(config, std::move(sender));
  raw->out_receiver.emplace(std::move(receiver));
  raw->address = config.address.to_uint();
  raw->interface = std::make_unique<netif>();
  std::shared_ptr<detail::StackCore> core(raw, [](detail::StackCore* doomed) {
    detail::StackThread::get().run_here([doomed] { delete doomed; });
  });

  // Built on the stack thread; the caller waits for it (a few microseconds of work).
  std::promise<StackResult<void>> built;
  auto done = built.get_future();
  detail::StackThread::get().post([raw, &built] {
    ip4_addr_t address;
    ip4_addr_t netmask;
    ip4_addr_t gateway;
    ip4_addr_set_u32(&address, lwip_htonl(raw->address));
    const std::uint32_t mask = raw->config.prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<int>(raw->config.prefix_length, 32));
    ip4_addr_set_u32(&netmask, lwip_htonl(mask));
    ip4_addr_set_zero(&gateway);
    if (netif_add(raw->interface.get(), &address, &netmask, &gateway, raw, detail::interface_init, ip_input) ==
        nullptr) {
      raw->interface.reset();
      built.set_value(velmora::err(detail::stack_error(StackErrc::refused, "no interface left for another stack")));
      return;
    }
    raw->interface_index = netif_get_index(raw->interface.get());
    detail::register_interface(raw);
    netif_set_up(raw->interface.get());
    netif_set_link_up(raw->interface.get());
    built.set_value({});
  });
  if (auto result = done.get(); !result) return velmora::err(std::move(result).error());
  return std::shared_ptr<StackNet>(new StackNet(std::move(core)));
}

StackNet::StackNet(std::shared_ptr<detail::StackCore> core) : core_(std::move(core)) {}
StackNet::~StackNet() = default;

bool StackNet::push_packet(std::span<const std::uint8_t> packet, bool more_follows) {
  if (check_stack_input(packet, core_->address) != StackInputVerdict::accept) {
    core_->counters.input_dropped_filter.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Only the IP datagram: bytes after its total length are link padding.
  const auto total = static_cast<std::uint32_t>((std::size_t{packet[2]} << 8) | packet[3]);
  // Copied in before the queue's lock: a thread pushing a burst makes its own buffers while the library works.
  auto copied = detail::copy_in(packet.data(), total);
  if (!copied) {
    core_->counters.input_dropped_full.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool schedule = false;
  bool full = false;
  {
    std::lock_guard lock(core_->input_mutex);
    full = core_->input.size() >= core_->config.queue_limit;
    if (!full) {
      core_->input.packets.push_back(*copied);
      if (!core_->input_scheduled) schedule = core_->input_scheduled = true;
    }
  }
  if (full) {
    core_->counters.input_dropped_full.fetch_add(1, std::memory_order_relaxed);
    detail::free_input_buffer(copied->packet);
    return false;
  }
  core_->counters.input_accepted.fetch_add(1, std::memory_order_relaxed);
  if (schedule && more_follows && !detail::StackThread::inside_job()) {
    detail::t_held_input.push_back(core_);
    return true;
  }
  if (schedule) detail::StackThread::get().run_here([core = core_] { detail::drain_input(core); });
  if (!more_follows) detail::drain_held_input();
  return true;
}

void run_held_stack_input() { detail::drain_held_input(); }

velmora::async::Receiver<std::vector<std::uint8_t>> StackNet::take_packets() {
  std::lock_guard lock(core_->out_receiver_mutex);
  if (!core_->out_receiver) {
    auto [unused_sender, empty] = velmora::async::channel<std::vector<std::uint8_t>>(1);
    return std::move(empty);
  }
  auto receiver = std::move(*core_->out_receiver);
  core_->out_receiver.reset();
  return receiver;
}

void StackNet::recycle(std::vector<std::uint8_t> packet) {
  // Kept at its size: the next packet's resize then sets only the bytes it adds (it overwrites all it keeps).
  if (packet.capacity() == 0) return;
  std::lock_guard lock(core_->spare_mutex);
  if (core_->spare.size() >= core_->config.queue_limit) return;  // freed here, outside the pool
  core_->spare.push_back(std::move(packet));
}

void StackNet::recycle(std::vector<std::vector<std::uint8_t>>& packets) {
  std::lock_guard lock(core_->spare_mutex);
  for (auto& packet : packets) {
    if (core_->spare.size() >= core_->config.queue_limit) break;  // the rest are freed by their owner
    if (packet.capacity() != 0) core_->spare.push_back(std::move(packet));
  }
}

std::uint16_t StackNet::next_port() {
  std::uint16_t value = core_->port_counter.load(std::memory_order_relaxed);
  while (!core_->port_counter.compare_exchange_weak(value, value < 60001 ? value + 1 : 10000,
                                                     std::memory_order_relaxed)) {
  }
  return value;
}

boost::asio::ip::address_v4 StackNet::address() const { return core_->config.address; }
const StackCounters& StackNet::counters() const { return core_->counters; }

}  // namespace tarnwick::gateway
