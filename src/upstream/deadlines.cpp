#include "upstream/deadlines.hpp"

namespace velmoran::upstream::detail {

struct List {
  explicit List(const boost::asio::any_io_executor& ex, Deadlines::clock::duration d)
      : length(d), timer(ex) {}
  Deadlines::clock::duration length;
  Deadlines::Entry* head = nullptr;
  Deadlines::Entry* tail = nullptr;
  boost::asio::steady_timer timer;
  bool waiting = false;
  bool stopped = false;

  void wait();
  void on_timer();
};

void Deadlines::Entry::disarm() noexcept {
  if (list_ == nullptr) return;
  (prev_ != nullptr ? prev_->next_ : list_->head) = next_;
  (next_ != nullptr ? next_->prev_ : list_->tail) = prev_;
  prev_ = next_ = nullptr;
  list_ = nullptr;
}

void List::wait() {
  if (waiting || stopped || head == nullptr) return;
  waiting = true;
  timer.expires_at(head->due_);
  timer.async_wait([this](const boost::system::error_code& ec) {
    waiting = false;
    if (!ec) on_timer();
  });
}

void List::on_timer() {
  const auto now = Deadlines::clock::now();
  while (head != nullptr && head->due_ <= now) {
    Deadlines::Entry* e = head;
    e->disarm();
    e->expired();
  }
  wait();
}

Deadlines::Deadlines(const boost::asio::any_io_executor& ex) : ex_(ex) {}

Deadlines::~Deadlines() {
  for (auto& list : lists_) {
    while (list->head != nullptr) list->head->disarm();
  }
}

void Deadlines::arm(Entry& entry, clock::duration length, clock::time_point now) {
  entry.disarm();
  List* list = nullptr;
  for (auto& l : lists_) {
    if (l->length == length) list = l.get();
  }
  if (list == nullptr) {
    lists_.push_back(std::make_unique<List>(ex_, length));
    list = lists_.back().get();
    list->stopped = stopped_;
  }
  entry.due_ = now + length;
  entry.list_ = list;
  entry.prev_ = list->tail;
  entry.next_ = nullptr;
  (list->tail != nullptr ? list->tail->next_ : list->head) = &entry;
  list->tail = &entry;
  // Clocks read on one thread never go back, so the list stays in order of expiry.
  list->wait();
}

void Deadlines::shutdown() noexcept {
  stopped_ = true;
  for (auto& list : lists_) {
    list->stopped = true;
    list->timer.cancel();
  }
}

}  // namespace velmoran::upstream::detail
