#pragma once
// The shared core behind the public ends of a channel, held so that the core learns when an end comes and goes.
// The ends (Sender, Receiver, OneshotSender, ...) keep one of these and need no copy, move or destructor of their
// own: a moved-from end holds nothing and tells the core nothing.

#include <memory>
#include <utility>

namespace velmora::async::detail {

// A copyable end that counts as one sender while it lives: a copy adds a sender (`add_sender()`), destroying or
// assigning over it drops one (`drop_sender()`). The first one takes over the sender the core was created with.
template <class Core>
class SenderRef {
 public:
  explicit SenderRef(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  SenderRef(const SenderRef& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  SenderRef(SenderRef&&) noexcept = default;
  SenderRef& operator=(const SenderRef& other) {
    if (this != &other) *this = SenderRef(other);
    return *this;
  }
  SenderRef& operator=(SenderRef&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~SenderRef() { release(); }

  Core* operator->() const { return core_.get(); }
  // For making the other kind of end (a broadcast receiver) on the same core.
  const std::shared_ptr<Core>& shared() const { return core_; }

 private:
  void release() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
  std::shared_ptr<Core> core_;
};

// A move-only end of which there is one: `(core->*Drop)()` is called when it is destroyed or assigned over.
template <class Core, void (Core::*Drop)()>
class UniqueRef {
 public:
  explicit UniqueRef(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  UniqueRef(UniqueRef&&) noexcept = default;
  UniqueRef& operator=(UniqueRef&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  UniqueRef(const UniqueRef&) = delete;
  UniqueRef& operator=(const UniqueRef&) = delete;
  ~UniqueRef() { release(); }

  Core* operator->() const { return core_.get(); }
  const std::shared_ptr<Core>& shared() const { return core_; }

 private:
  void release() {
    if (core_) ((*core_).*Drop)();
    core_.reset();
  }
  std::shared_ptr<Core> core_;
};

}  // namespace velmora::async::detail
