#include "service/webrtc/link_state.hpp"

namespace service::webrtc {

LinkStateWriter::LinkStateWriter(const LinkStateWriter& other) : cell_(other.cell_) {
  if (cell_) {
    std::lock_guard lock(cell_->mutex);
    ++cell_->writers;
  }
}

void LinkStateWriter::store(LinkState state) {
  if (!cell_) return;
  {
    std::lock_guard lock(cell_->mutex);
    if (cell_->readers == 0) return;
    cell_->value = std::move(state);
    ++cell_->version;
  }
  cell_->changed.notify_all();
}

void LinkStateWriter::reset() {
  auto cell = std::move(cell_);
  if (!cell) return;
  bool last = false;
  {
    std::lock_guard lock(cell->mutex);
    last = --cell->writers == 0;
  }
  if (last) cell->changed.notify_all();
}

LinkStateReader::LinkStateReader(std::shared_ptr<detail::LinkStateCell> cell) : cell_(std::move(cell)) {
  std::lock_guard lock(cell_->mutex);
  ++cell_->readers;
  seen_ = cell_->version;
}

LinkStateReader::LinkStateReader(const LinkStateReader& other) : cell_(other.cell_), seen_(other.seen_) {
  if (cell_) {
    std::lock_guard lock(cell_->mutex);
    ++cell_->readers;
  }
}

LinkStateReader::~LinkStateReader() {
  if (!cell_) return;
  std::lock_guard lock(cell_->mutex);
  --cell_->readers;
}

LinkState LinkStateReader::current() {
  std::lock_guard lock(cell_->mutex);
  seen_ = cell_->version;
  return cell_->value;
}

boost::asio::awaitable<velmora::Result<void, LinkStateChannelClosed>> LinkStateReader::changed() {
  for (;;) {
    const auto notified = cell_->changed.version();
    {
      std::lock_guard lock(cell_->mutex);
      if (cell_->version != seen_) {
        seen_ = cell_->version;
        co_return velmora::Result<void, LinkStateChannelClosed>{};
      }
      if (cell_->writers == 0) co_return velmora::err(LinkStateChannelClosed{});
    }
    co_await cell_->changed.wait_changed(notified);
  }
}

std::pair<LinkStateWriter, LinkStateReader> make_link_state() {
  auto cell = std::make_shared<detail::LinkStateCell>();
  cell->writers = 1;
  LinkStateReader reader(cell);
  return {LinkStateWriter(std::move(cell)), std::move(reader)};
}

}  // namespace service::webrtc
