#include "tarnwick/dns/dns_resolver.hpp"

#include <ares.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tarnwick/dns/answer_cache.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/text_case.hpp"

namespace tarnwick::dns {
namespace asio = boost::asio;
namespace {

struct RawAnswer {
  int status = ARES_ECONNREFUSED;
  velmora::Bytes bytes;
};

struct LibraryInit {
  LibraryInit() { ares_library_init(ARES_LIB_INIT_ALL); }
};

std::string server_text(const asio::ip::address& address, std::uint16_t port) {
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                         : fmt::format("{}:{}", address.to_string(), port);
}

// "1.2.3.4", "1.2.3.4:5353", "[::1]:5353" or "::1" -> "address:port".
std::optional<std::string> normalise_server(const std::string& text) {
  boost::system::error_code ec;
  auto plain = asio::ip::make_address(text, ec);
  if (!ec) return server_text(plain, 53);
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto address = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
  unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return std::nullopt;
  return server_text(address, static_cast<std::uint16_t>(value));
}

// A name as DNS compares it: letter case and a trailing dot make no difference.
std::string comparable_name(std::string_view name) {
  std::string out = velmora::ascii_lower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

// One c-ares channel and the descriptors it watches. Used on the resolver's loop thread only.
class AresChannel {
 public:
  AresChannel(asio::any_io_executor executor, const std::vector<std::string>& servers, const ResolverOptions& options)
      : io_(std::move(executor)) {
    ares_options opts{};
    int mask = 0;
    // The sockets stay open between lookups (no socket, connect and watch per query); they are renewed every
    // kQueriesPerSocketSet queries so that the source port still changes.
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_STAYOPEN;
    mask |= ARES_OPT_FLAGS;
    opts.timeout = static_cast<int>(options.timeout.count());
    mask |= ARES_OPT_TIMEOUTMS;
    opts.tries = options.attempts;
    mask |= ARES_OPT_TRIES;
    opts.ndots = options.ndots;
    mask |= ARES_OPT_NDOTS;
    opts.ndomains = 0;
    opts.domains = nullptr;
    mask |= ARES_OPT_DOMAINS;
    // DNS only: the hosts table is the resolver's own, read once.
    static char lookups[] = "b";
    opts.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
    opts.sock_state_cb = &AresChannel::on_socket_state;
    opts.sock_state_cb_data = this;
    mask |= ARES_OPT_SOCK_STATE_CB;
    ok_ = ares_init_options(&channel_, &opts, mask) == ARES_SUCCESS;
    if (!ok_) return;
    for (const auto& s : servers) servers_csv_ += (servers_csv_.empty() ? "" : ",") + s;
    ok_ = ares_set_servers_ports_csv(channel_, servers_csv_.c_str()) == ARES_SUCCESS;
  }
  ~AresChannel() {
    *alive_ = false;
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;

  // Starts one query; `done` receives the raw answer on the loop thread.
  void query(const std::string& name, RecordType type, velmora::async::OneshotSender<RawAnswer> done) {
    auto* sender = new velmora::async::OneshotSender<RawAnswer>(std::move(done));
    if (!ok_) {
      (void)sender->send(RawAnswer{ARES_ESERVFAIL, {}});
      delete sender;
      return;
    }
    // Setting the servers again closes their sockets; c-ares takes that only while no query is outstanding.
    if (pending_ == 0 && queries_on_sockets_ >= kQueriesPerSocketSet) {
      (void)ares_set_servers_ports_csv(channel_, servers_csv_.c_str());
      queries_on_sockets_ = 0;
    }
    ++pending_;
    ++queries_on_sockets_;
    // Kept sockets are watched again before the query leaves: a wait armed after the answer came would miss it.
    for (auto& [fd, watch] : watches_) arm(fd, watch);
    ares_query(channel_, name.c_str(), 1, static_cast<int>(type), &AresChannel::on_answer, new Query{this, sender});
    start_ticker();
  }

 private:
  struct Query {
    AresChannel* self;
    velmora::async::OneshotSender<RawAnswer>* sender;
  };
  struct Watch {
    explicit Watch(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool read_armed = false;
    bool write_armed = false;
    bool closed = false;
  };

  static void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    std::unique_ptr<Query> q(static_cast<Query*>(arg));
    std::unique_ptr<velmora::async::OneshotSender<RawAnswer>> sender(q->sender);
    RawAnswer answer;
    answer.status = status;
    if (abuf != nullptr && alen > 0) answer.bytes.assign(abuf, abuf + alen);
    (void)sender->send(std::move(answer));
    // During ares_destroy the channel is going away: nothing more to count.
    if (status == ARES_EDESTRUCTION) return;
    if (--q->self->pending_ == 0) q->self->stop_reading();
  }

  // The last query ended: reads still armed (a socket a retry opened, a server that never answered) are called
  // off, or the kept sockets would hold the io_context busy.
  void stop_reading() {
    for (auto& [fd, watch] : watches_) {
      if (!watch->read_armed) continue;
      boost::system::error_code ignored;
      watch->descriptor.cancel(ignored);
    }
  }

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<AresChannel*>(data);
    auto it = self->watches_.find(fd);
    if (!readable && !writable) {
      if (it == self->watches_.end()) return;
      auto watch = it->second;
      watch->closed = true;
      boost::system::error_code ignored;
      watch->descriptor.cancel(ignored);
      // c-ares closes the descriptor itself.
      (void)watch->descriptor.release();
      self->watches_.erase(it);
      return;
    }
    if (it == self->watches_.end()) it = self->watches_.emplace(fd, std::make_shared<Watch>(self->io_, fd)).first;
    auto watch = it->second;
    watch->want_read = readable != 0;
    watch->want_write = writable != 0;
    self->arm(fd, watch);
  }

  // Reading is watched only while queries are outstanding, so that an idle channel's kept sockets leave its
  // io_context without work. Whatever arrives meanwhile waits in the socket for the next query's reads.
  void arm(ares_socket_t fd, const std::shared_ptr<Watch>& watch) {
    if (watch->want_read && !watch->read_armed && pending_ > 0) {
      watch->read_armed = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, fd, watch](const boost::system::error_code& ec) {
                                     watch->read_armed = false;
                                     if (watch->closed) return;
                                     // Called off by stop_reading: armed again if a query came meanwhile.
                                     if (ec && ec != asio::error::operation_aborted) return;
                                     if (!ec) ares_process_fd(channel_, fd, ARES_SOCKET_BAD);
                                     if (!watch->closed) arm(fd, watch);
                                   });
    }
    if (watch->want_write && !watch->write_armed) {
      watch->write_armed = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, fd, watch](const boost::system::error_code& ec) {
                                     watch->write_armed = false;
                                     if (watch->closed) return;
                                     if (ec && ec != asio::error::operation_aborted) return;
                                     if (!ec) ares_process_fd(channel_, ARES_SOCKET_BAD, fd);
                                     if (!watch->closed) arm(fd, watch);
                                   });
    }
  }

  // Time-outs and retries: while queries are outstanding, c-ares is given its turn at the next deadline.
  void start_ticker() {
    if (ticking_) return;
    ticking_ = true;
    asio::co_spawn(io_, tick(this, alive_), asio::detached);
  }

  // A sleeping ticker may outlive its channel: it checks `alive` before touching it again.
  static asio::awaitable<void> tick(AresChannel* self, std::shared_ptr<bool> alive) {
    while (*alive && self->pending_ > 0) {
      timeval cap{0, 100'000};
      timeval tv{};
      ares_timeout(self->channel_, &cap, &tv);
      auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      co_await velmora::async::real_clock().sleep_for(
          std::max<std::chrono::microseconds>(wait, std::chrono::milliseconds(1)));
      if (!*alive) co_return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    if (*alive) self->ticking_ = false;
  }

  static constexpr int kQueriesPerSocketSet = 64;

  asio::any_io_executor io_;
  ares_channel channel_ = nullptr;
  std::string servers_csv_;
  bool ok_ = false;
  int pending_ = 0;
  int queries_on_sockets_ = 0;
  bool ticking_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
};

// The channels of each resolver on one io_context, so that a lookup from a coroutine on that context runs there,
// without a hop to another thread and back. They go with the context. The context must be run by one thread.
class ChannelService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ChannelService(asio::execution_context& context) : asio::execution_context::service(context) {}
  struct Channels {
    std::unique_ptr<AresChannel> system;
    std::unique_ptr<AresChannel> fallback;
  };
  std::map<std::uint64_t, Channels> channels;

 private:
  void shutdown() override { channels.clear(); }
};

std::atomic<std::uint64_t> next_resolver_id{1};

struct DnsResolver::Impl {
  std::uint64_t id = next_resolver_id.fetch_add(1);
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<AresChannel> system;
  std::unique_ptr<AresChannel> fallback;
  std::vector<std::string> system_servers;
  std::vector<std::string> fallback_servers;
  ResolverOptions options;
  HostsTable hosts;
  AnswerCache cache;
  std::thread thread;

  // The server set is part of the key because the two sets may answer one name differently.
  static std::string cache_key(bool use_system, const std::string& name, RecordType type) {
    return fmt::format("{}/{}/{}", use_system ? 's' : 'f', static_cast<int>(type), comparable_name(name));
  }

  asio::awaitable<RawAnswer> ask(bool use_system, const std::string& name, RecordType type) {
    const std::string key = cache_key(use_system, name, type);
    auto cached = cache.find(key, velmora::async::real_clock().now());
    if (cached) {
      RawAnswer hit;
      hit.status = ARES_SUCCESS;
      hit.bytes = std::move(*cached);
      co_return hit;
    }
    RawAnswer answer = co_await ask_server(use_system, name, type);
    if (answer.status == ARES_SUCCESS) cache.store(key, answer.bytes, velmora::async::real_clock().now());
    co_return answer;
  }

  asio::awaitable<RawAnswer> ask_server(bool use_system, const std::string& name, RecordType type) {
    auto [tx, rx] = velmora::async::oneshot<RawAnswer>();
    auto executor = co_await asio::this_coro::executor;
    const auto* on_context = executor.target<asio::io_context::executor_type>();
    if (on_context != nullptr) {
      auto& context = on_context->context();
      auto& service = asio::use_service<ChannelService>(context);
      auto& mine = service.channels[id];
      auto& channel = use_system ? mine.system : mine.fallback;
      if (!channel) {
        channel = std::make_unique<AresChannel>(context.get_executor(), use_system ? system_servers : fallback_servers,
                                                options);
      }
      channel->query(name, type, std::move(tx));
    } else {
      AresChannel* channel = use_system ? system.get() : fallback.get();
      asio::post(io, [channel, name, type, tx = std::move(tx)]() mutable { channel->query(name, type, std::move(tx)); });
    }
    auto r = co_await rx.recv();
    if (!r) co_return RawAnswer{ARES_ECANCELLED, {}};
    co_return std::move(*r);
  }

  // The system servers' answer when it holds records of the type, else the fallbacks' answer.
  template <class T, class Parse>
  asio::awaitable<DnsResult<std::vector<T>>> lookup(const std::string& name, RecordType type, Parse parse) {
    std::optional<DnsError> first_error;
    if (system) {
      RawAnswer answer = co_await ask(true, name, type);
      if (answer.status == ARES_SUCCESS) {
        auto parsed = parse(answer.bytes);
        if (parsed && !parsed->empty()) co_return std::move(*parsed);
        if (!parsed) first_error = parsed.error();
      } else {
        first_error = DnsError{answer.status, ares_strerror(answer.status)};
      }
    }
    if (!fallback) co_return velmora::err(first_error.value_or(DnsError{ARES_ESERVFAIL, ares_strerror(ARES_ESERVFAIL)}));
    RawAnswer answer = co_await ask(false, name, type);
    if (answer.status != ARES_SUCCESS) co_return velmora::err(DnsError{answer.status, ares_strerror(answer.status)});
    co_return parse(answer.bytes);
  }
};

DnsResolver::DnsResolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DnsResolver::~DnsResolver() {
  // The channels go on their own thread, where their descriptors live; then the loop ends.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->system.reset();
    impl->fallback.reset();
    impl->work.reset();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::shared_ptr<DnsResolver> DnsResolver::create(const DnsSettings& settings) {
  static LibraryInit library;
  auto impl = std::make_unique<Impl>();
  if (auto system = read_resolv_conf(settings.resolv_conf_path)) {
    for (const auto& a : system->name_servers) impl->system_servers.push_back(server_text(a, 53));
    impl->options = system->options;
  }
  for (const auto& s : settings.fallback_servers) {
    if (auto n = normalise_server(s)) impl->fallback_servers.push_back(*n);
  }
  impl->hosts = read_hosts(settings.hosts_path);
  if (!impl->system_servers.empty()) {
    impl->system = std::make_unique<AresChannel>(impl->io.get_executor(), impl->system_servers, impl->options);
  }
  if (!impl->fallback_servers.empty()) {
    impl->fallback = std::make_unique<AresChannel>(impl->io.get_executor(), impl->fallback_servers, impl->options);
  }
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::shared_ptr<DnsResolver>(new DnsResolver(std::move(impl)));
}

asio::awaitable<DnsResult<std::vector<asio::ip::address>>> DnsResolver::lookup_ip(std::string name) {
  const std::string key = comparable_name(name);
  if (auto it = impl_->hosts.find(key); it != impl_->hosts.end()) co_return it->second;
  auto parse_a = [](const velmora::Bytes& b) { return parse_address_answer(b, RecordType::A); };
  auto parse_aaaa = [](const velmora::Bytes& b) { return parse_address_answer(b, RecordType::Aaaa); };
  auto [v4, v6] = co_await velmora::async::join(
      impl_->lookup<asio::ip::address>(name, RecordType::A, parse_a),
      impl_->lookup<asio::ip::address>(name, RecordType::Aaaa, parse_aaaa));
  if (!v4 && !v6) co_return velmora::err(v4.error());
  std::vector<asio::ip::address> out;
  if (v4) out = std::move(*v4);
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  co_return out;
}

asio::awaitable<DnsResult<std::vector<TxtRecord>>> DnsResolver::lookup_txt(std::string name) {
  auto parse = [](const velmora::Bytes& b) { return parse_txt_answer(b); };
  auto result = co_await impl_->lookup<TxtRecord>(name, RecordType::Txt, parse);
  co_return result;
}

asio::awaitable<DnsResult<std::vector<SrvRecord>>> DnsResolver::lookup_srv(std::string name) {
  auto parse = [](const velmora::Bytes& b) { return parse_srv_answer(b); };
  auto result = co_await impl_->lookup<SrvRecord>(name, RecordType::Srv, parse);
  co_return result;
}

std::vector<std::string> DnsResolver::servers() const {
  auto all = impl_->system_servers;
  all.insert(all.end(), impl_->fallback_servers.begin(), impl_->fallback_servers.end());
  return all;
}

const ResolverOptions& DnsResolver::options() const { return impl_->options; }

namespace {

std::mutex& global_mutex() {
  static std::mutex m;
  return m;
}
DnsSettings& global_settings() {
  static DnsSettings s;
  return s;
}
std::shared_ptr<DnsResolver>*& global_cell() {
  static std::shared_ptr<DnsResolver>* cell = nullptr;
  return cell;
}

}  // namespace

bool set_global_dns_settings(DnsSettings settings) {
  std::lock_guard lock(global_mutex());
  if (global_cell() != nullptr) return false;
  global_settings() = std::move(settings);
  return true;
}

std::shared_ptr<DnsResolver> force_global_dns_resolver() {
  std::lock_guard lock(global_mutex());
  // Built once and kept to the end of the process (never destroyed: lookups may still run at exit).
  if (global_cell() == nullptr) global_cell() = new std::shared_ptr<DnsResolver>(DnsResolver::create(global_settings()));
  return *global_cell();
}

}  // namespace tarnwick::dns
