// Orderly shutdown of the open connections: each worker keeps a list of its connections, so that
// a drain can tell every one of them to finish, and a cut can end them all.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <functional>

namespace velmoran::front {

// What was open when a drain began or a cut came.
struct OpenWork {
  std::size_t connections = 0;
  // Requests whose first bytes have arrived and whose answer is not finished yet.
  std::size_t requests = 0;

  OpenWork& operator+=(const OpenWork& o) {
    connections += o.connections;
    requests += o.requests;
    return *this;
  }
};

// One open connection as a drain sees it. Called on the connection's worker thread only.
class Drainable {
 public:
  // Takes no new request: closes at once when nothing is in flight, else once the answers in
  // flight are finished.
  virtual void drain() = 0;
  // Ends the connection now; answers in flight end abnormally (a reset, never a clean end).
  virtual void cut() = 0;
  virtual std::size_t requests_in_flight() const = 0;

 protected:
  ~Drainable() = default;
};

// The open connections of one worker's io_context. Used only on that worker's thread.
class Connections final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  // A connection's place in the list, for as long as it lives; it lives in the connection's
  // coroutine frame and unlinks itself.
  class Entry {
   public:
    Entry(const boost::asio::any_io_executor& ex, Drainable& target);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // The protocol session takes over from protocol detection; told at once if a drain began.
    void hand_over(Drainable& target);

   private:
    friend class Connections;
    Drainable* target_;
    Connections* owner_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
  };

  explicit Connections(boost::asio::execution_context& ctx) : service(ctx) {}
  static Connections& of(const boost::asio::any_io_executor& ex);

  // Tells every connection, and each that opens later, to finish; `on_empty` runs once, on this
  // thread, when no connection is left (at once when none is open).
  OpenWork drain(std::function<void()> on_empty);
  // Ends every connection now.
  OpenWork cut();
  bool draining() const { return draining_; }

 private:
  void add(Entry& e);
  void remove(Entry& e);
  OpenWork count() const;
  void shutdown() override;

  Entry* head_ = nullptr;
  std::size_t size_ = 0;
  bool draining_ = false;
  std::function<void()> on_empty_;
};

}  // namespace velmoran::front
