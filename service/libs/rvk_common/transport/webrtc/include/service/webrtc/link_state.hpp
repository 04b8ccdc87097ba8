#pragma once
// The link state of one peer connection: Connecting, then Open once its data channel opened, then Closed with the
// peer connection's state name ("failed" or "closed"). One current value with a change counter; the handlers of the
// peer connection write it, every copy of the stream reads it. When the last writer is gone, a reader waiting for a
// change it has not seen gets "channel closed".
//
// Threads: writers and readers may live on different threads; a waiting reader resumes on its own executor.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "velmora/async/notifier.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

struct LinkState {
  enum class Kind { Connecting, Open, Closed };
  Kind kind = Kind::Connecting;
  std::string reason;  // Closed only

  static LinkState open() { return LinkState{Kind::Open, {}}; }
  static LinkState closed(std::string reason) { return LinkState{Kind::Closed, std::move(reason)}; }
  bool operator==(const LinkState&) const = default;
};

// Every writer of the value is gone and the reader has seen the last change.
struct LinkStateChannelClosed {
  std::string_view message() const { return "channel closed"; }
};

namespace detail {
struct LinkStateCell {
  std::mutex mutex;  // guards the four fields below
  LinkState value;
  std::uint64_t version = 0;
  std::size_t writers = 0;
  std::size_t readers = 0;
  velmora::async::Notifier changed;
};
}  // namespace detail

class LinkStateWriter {
 public:
  LinkStateWriter(const LinkStateWriter& other);
  LinkStateWriter& operator=(const LinkStateWriter&) = delete;
  LinkStateWriter(LinkStateWriter&& other) noexcept = default;
  ~LinkStateWriter() { reset(); }

  // Stores a new value; nothing happens while no reader exists.
  void store(LinkState state);
  // Gives up this writer (the destructor does the same).
  void reset();

 private:
  friend std::pair<LinkStateWriter, class LinkStateReader> make_link_state();
  explicit LinkStateWriter(std::shared_ptr<detail::LinkStateCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<detail::LinkStateCell> cell_;
};

class LinkStateReader {
 public:
  LinkStateReader(const LinkStateReader& other);
  LinkStateReader& operator=(const LinkStateReader&) = delete;
  LinkStateReader(LinkStateReader&& other) noexcept = default;
  ~LinkStateReader();

  // The current value; marks it seen.
  LinkState current();
  // Waits for a value this reader has not seen; fails when every writer is gone and none is left unseen.
  boost::asio::awaitable<velmora::Result<void, LinkStateChannelClosed>> changed();

 private:
  friend std::pair<LinkStateWriter, LinkStateReader> make_link_state();
  explicit LinkStateReader(std::shared_ptr<detail::LinkStateCell> cell);
  std::shared_ptr<detail::LinkStateCell> cell_;
  std::uint64_t seen_ = 0;
};

// A new value (Connecting) with one writer and one reader.
std::pair<LinkStateWriter, LinkStateReader> make_link_state();

}  // namespace service::webrtc
