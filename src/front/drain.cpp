#include "front/drain.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <utility>

namespace velmoran::front {

namespace asio = boost::asio;

Connections::Entry::Entry(const asio::any_io_executor& ex, Drainable& target) : target_(&target) {
  Connections::of(ex).add(*this);
}

Connections::Entry::~Entry() {
  if (owner_ != nullptr) owner_->remove(*this);
}

void Connections::Entry::hand_over(Drainable& target) {
  target_ = &target;
  if (owner_ != nullptr && owner_->draining_) target_->drain();
}

Connections& Connections::of(const asio::any_io_executor& ex) {
  return asio::use_service<Connections>(asio::query(ex, asio::execution::context));
}

void Connections::add(Entry& e) {
  e.owner_ = this;
  e.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &e;
  head_ = &e;
  ++size_;
  // Accepted just before the listening socket closed: it finishes like the others.
  if (draining_) e.target_->drain();
}

void Connections::remove(Entry& e) {
  (e.prev_ != nullptr ? e.prev_->next_ : head_) = e.next_;
  if (e.next_ != nullptr) e.next_->prev_ = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.owner_ = nullptr;
  --size_;
  if (size_ == 0 && on_empty_) std::exchange(on_empty_, nullptr)();
}

OpenWork Connections::count() const {
  OpenWork open;
  for (const Entry* e = head_; e != nullptr; e = e->next_) {
    ++open.connections;
    open.requests += e->target_->requests_in_flight();
  }
  return open;
}

OpenWork Connections::drain(std::function<void()> on_empty) {
  const OpenWork open = count();
  draining_ = true;
  // Closing a socket only queues the completions of its waits: no entry leaves the list while
  // it is walked.
  for (Entry* e = head_; e != nullptr; e = e->next_) e->target_->drain();
  if (size_ == 0) {
    on_empty();
  } else {
    on_empty_ = std::move(on_empty);
  }
  return open;
}

OpenWork Connections::cut() {
  const OpenWork open = count();
  for (Entry* e = head_; e != nullptr; e = e->next_) e->target_->cut();
  return open;
}

void Connections::shutdown() {
  // The context is going away with the connections still in it: their entries must not reach
  // back into this service, nor report the list empty.
  on_empty_ = nullptr;
  while (head_ != nullptr) remove(*head_);
}

}  // namespace velmoran::front
