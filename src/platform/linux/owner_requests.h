// The packet reader asks the flow reader who owns a connection it has not
// met yet, and holds that connection's packets until the answer comes.
// Each side is woken through an event handle it can wait on with others.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/annotated_mutex.h"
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
  bool ask(const Tuple& tuple) EXCLUDES(mu_);
  bool answersWaiting() const { return answered_.load(std::memory_order_acquire); }
  void takeAnswers(std::vector<Tuple>& out) EXCLUDES(mu_);
  int answerFd() const { return answerEvent_.fd(); }

  // Flow reader side.
  void takeQuestions(std::vector<Tuple>& out) EXCLUDES(mu_);
  void answer(const std::vector<Tuple>& tuples) EXCLUDES(mu_);
  int questionFd() const { return questionEvent_.fd(); }

 private:
  OwnerRequests(EventHandle question, EventHandle answer)
      : questionEvent_(std::move(question)), answerEvent_(std::move(answer)) {}

  Mutex mu_;
  std::vector<Tuple> questions_ GUARDED_BY(mu_);
  std::vector<Tuple> answers_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;  // asked and not yet answered
  std::atomic<bool> answered_{false};
  EventHandle questionEvent_;
  EventHandle answerEvent_;
};

}  // namespace fm
