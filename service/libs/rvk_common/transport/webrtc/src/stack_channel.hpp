#pragma once
// A data channel of a stack peer connection: either side's, opened with DCEP on its SCTP stream. Its messages
// reach the reader through an unbounded queue that the connection's data path fills (deliver) and empties at the
// end (ended); writes go straight to the association from the writer's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/webrtc/answer_wait.hpp"
#include "service/webrtc/data_channel.hpp"
#include "service/webrtc/stack_peer.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/base/bytes.hpp"

namespace service::webrtc {

class StackChannel final : public ReportedDataChannel,
                           public RawDataChannel,
                           public std::enable_shared_from_this<StackChannel> {
 public:
  StackChannel(std::weak_ptr<StackPeerConnection::Core> core, std::string label, bool ordered,
               std::optional<std::uint16_t> lifetime, std::optional<std::uint16_t> retransmits)
      : core_(std::move(core)), label_(std::move(label)), ordered_(ordered), lifetime_(lifetime),
        retransmits_(retransmits) {
    auto [sender, receiver] = velmora::async::unbounded_channel<velmora::Bytes>();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  std::string label() const override { return label_; }
  bool ordered() const override { return ordered_; }
  std::optional<std::uint16_t> max_packet_lifetime() const override { return lifetime_; }
  std::optional<std::uint16_t> max_retransmits() const override { return retransmits_; }

  void on_open(std::function<void()> handler) override;
  velmora::Result<std::shared_ptr<RawDataChannel>, transport::IoError> detach() override;
  boost::asio::awaitable<velmora::Result<void, transport::IoError>> close() override;
  boost::asio::awaitable<velmora::Result<std::size_t, transport::IoError>> read(
      std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<velmora::Result<void, transport::IoError>> write(
      std::span<const std::uint8_t> message) override;

  // On the strand.
  void opened(std::uint16_t stream);
  void assign(std::uint16_t stream) { stream_ = stream; }
  std::optional<std::uint16_t> stream() const { return stream_; }
  // From the strand or from the thread that hands out the association's messages.
  void deliver(velmora::Bytes message) {
    std::lock_guard lock(sender_mutex_);
    if (sender_) (void)sender_->send(std::move(message));
  }
  // The peer reset the stream, or the connection went: the reader sees the end.
  void ended() {
    std::lock_guard lock(sender_mutex_);
    sender_.reset();
  }
  void closed_locally(StackPeerConnection::Core& core);

 private:
  std::weak_ptr<StackPeerConnection::Core> core_;
  std::string label_;
  bool ordered_;
  std::optional<std::uint16_t> lifetime_;
  std::optional<std::uint16_t> retransmits_;
  std::optional<std::uint16_t> stream_;
  bool open_ = false;  // strand
  std::vector<std::function<void()>> open_handlers_;
  std::mutex mutex_;
  bool open_seen_ = false;  // for detach() from other threads
  SendClock sent_;  // this channel's last write
  std::mutex sender_mutex_;
  std::optional<velmora::async::UnboundedSender<velmora::Bytes>> sender_;
  std::optional<velmora::async::Receiver<velmora::Bytes>> receiver_;
};

}  // namespace service::webrtc
