/*
 * A key goes from ask through questions_ to takeQuestions and comes back from answer through
 * answers_ to takeAnswers, both lists under one mutex. Each list has its own eventfd, signalled
 * once the lock is released.
 */
#include "platform/linux/owner_requests.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/system_error_text.h"

namespace fm {

Result<EventHandle> EventHandle::make() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Error{"eventfd: " + systemErrorText(errno)};
  return EventHandle(fd);
}

EventHandle::~EventHandle() {
  if (fd_ >= 0) close(fd_);
}

void EventHandle::signal() {
  uint64_t one = 1;
  // Fails only when the counter is about to overflow: it is signalled then.
  ssize_t ignored = write(fd_, &one, sizeof one);
  (void)ignored;
}

void EventHandle::clear() {
  uint64_t value;
  ssize_t ignored = read(fd_, &value, sizeof value);
  (void)ignored;
}

Result<std::unique_ptr<OwnerRequests>> OwnerRequests::make() {
  Result<EventHandle> question = EventHandle::make();
  if (!question) return question.error();
  Result<EventHandle> answer = EventHandle::make();
  if (!answer) return answer.error();
  return std::unique_ptr<OwnerRequests>(
      new OwnerRequests(std::move(question.value()), std::move(answer.value())));
}

bool OwnerRequests::ask(const Tuple& tuple) {
  bool wake;
  {
    MutexLock lock(mu_);
    if (open_ >= kMaxWaiting) return false;
    ++open_;
    // Only a question put into an empty list signals; the takeQuestions it wakes fetches the later
    // ones too.
    wake = questions_.empty();
    questions_.push_back(tuple);
  }
  if (wake) questionEvent_.signal();
  return true;
}

void OwnerRequests::takeAnswers(std::vector<Tuple>& out) {
  answerEvent_.clear();
  MutexLock lock(mu_);
  answered_.store(false, std::memory_order_release);
  out.insert(out.end(), answers_.begin(), answers_.end());
  // Places are freed here, not in answer, so unfetched answers still count towards kMaxWaiting.
  // The min keeps the unsigned count from wrapping: 2 open and 3 answers leave 0.
  open_ -= std::min(open_, answers_.size());
  answers_.clear();
}

void OwnerRequests::takeQuestions(std::vector<Tuple>& out) {
  // Cleared before the list is emptied: the other way round, a question added in between would
  // lose its signal, and later ones would not signal either.
  questionEvent_.clear();
  MutexLock lock(mu_);
  out.insert(out.end(), questions_.begin(), questions_.end());
  questions_.clear();
}

void OwnerRequests::answer(const std::vector<Tuple>& tuples) {
  if (tuples.empty()) return;
  {
    MutexLock lock(mu_);
    answers_.insert(answers_.end(), tuples.begin(), tuples.end());
    answered_.store(true, std::memory_order_release);
  }
  answerEvent_.signal();
}

}  // namespace fm
