// The packet reader asks the flow reader who owns a connection it has not
// met yet, and holds that connection's packets until the answer comes.
// Each side is woken through an event handle it can wait on with others.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/records.h"
#include "core/result.h"

namespace fm {

class EventHandle {
 public:
  static Result<EventHandle> make();
  EventHandle(EventHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  EventHandle& operator=(EventHandle&&) = delete;
  ~EventHandle();
  void signal();
  void clear();  // takes the pending signals, if any
  int fd() const { return fd_; }

 private:
  explicit EventHandle(int fd) : fd_(fd) {}
  int fd_;
};

class OwnerRequests {
 public:
  // More waiting questions than this are not asked: the packets are counted
  // at once instead, so a flood of new connections cannot pile up.
  static constexpr size_t kMaxWaiting = 4096;

  static Result<std::unique_ptr<OwnerRequests>> make();

  // Packet reader side.
  bool ask(const Tuple& tuple);
  bool answersWaiting() const { return answered_.load(std::memory_order_acquire); }
  void takeAnswers(std::vector<Tuple>& out);
  int answerFd() const { return answerEvent_.fd(); }

  // Flow reader side.
  void takeQuestions(std::vector<Tuple>& out);
  void answer(const std::vector<Tuple>& tuples);
  int questionFd() const { return questionEvent_.fd(); }

 private:
  OwnerRequests(EventHandle question, EventHandle answer)
      : questionEvent_(std::move(question)), answerEvent_(std::move(answer)) {}

  std::mutex mu_;
  std::vector<Tuple> questions_;  // guarded by mu_
  std::vector<Tuple> answers_;    // guarded by mu_
  size_t open_ = 0;               // asked and not yet answered; guarded by mu_
  std::atomic<bool> answered_{false};
  EventHandle questionEvent_;
  EventHandle answerEvent_;
};

}  // namespace fm
