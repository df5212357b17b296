/*
 * Stands in for the WinDivert library inside a test. The loader part hands out the procedures by
 * name, and each finds its target through the active double or through its handle, which is the
 * address of one of the two Channel queues, flows and network. Tests queue Items directly, through
 * play, or later on the Scheduler's thread, and the receive calls take them out through
 * Channel::await. Failures return 0 or an invalid handle and leave a code for lastError. Call
 * objects count the running calls, so that the destructor can wait for them and for the unload
 * before the double goes.
 */
#include "fakes/fake_divert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace fm::test {

namespace {

// The replacement in use; the open and format procedures reach it here.
FakeDivert* active = nullptr;
// Kept per thread, so a receive failing on one thread cannot change the code another thread is
// about to read. Success does not reset it.
thread_local uint32_t lastErrorCode = 0;

// The driver's figures, from its documentation (see the fixtures' README).
constexpr size_t kRecordSize = 80;
constexpr uint64_t kDefaultQueueLength = 4096;
// In bytes: 4u << 20 is 4194304, that is 4 MiB.
constexpr uint64_t kDefaultQueueSize = 4u << 20;
constexpr uint64_t kDefaultQueueTime = 2000;
constexpr uint64_t kMaxQueueLength = 16384;
constexpr uint64_t kMaxQueueSize = 32u << 20;
constexpr uint64_t kMaxQueueTime = 16000;
constexpr size_t kMaxBatch = 255;
// The largest packet the library hands over, 40 header bytes and 65535: the
// buffer a single receive on the packet handle is expected to bring.
constexpr uint32_t kLargestPacket = 40 + 65535;
// WinDivertSetParam's parameters as the library numbers them.
constexpr int32_t kQueueLengthParam = 0;
constexpr int32_t kQueueTimeParam = 1;
constexpr int32_t kQueueSizeParam = 2;
// Bits, not a plain list: 1 is the receive side and 3 includes it, while 2 leaves it clear, which
// shutdown accepts without stopping the receives.
constexpr int32_t kShutdownReceive = 1;
constexpr int32_t kShutdownBoth = 3;

constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kProcNotFound = 127;
constexpr uint32_t kNoData = 232;
constexpr uint32_t kOperationAborted = 995;

// Returns the library's FALSE, so that a caller can set the code and leave in one statement.
int32_t fail(uint32_t code) {
  lastErrorCode = code;
  return 0;
}

FakeDivert::Channel* channelOf(divert::Handle h) { return static_cast<FakeDivert::Channel*>(h); }

// Opening creates nothing: the layer picks one of the double's two channels. A second open of the
// same layer therefore gives the same channel with its queue and limits, and still closed if it
// was closed before.
divert::Handle fakeOpen(const char* filter, int32_t layer, int16_t priority, uint64_t flags) {
  FakeDivert& f = *active;
  FakeDivert::Call call(f);
  f.log("open " + std::string(filter) + " " + std::to_string(layer) + " " +
        std::to_string(priority) + " " + std::to_string(flags));
  if (layer != kFlowLayer && layer != kNetworkLayer) {
    lastErrorCode = kInvalidParameter;
    return divert::invalidHandle();
  }
  // A nonzero value set by the test makes the open of that layer fail with this code.
  uint32_t failure = layer == kFlowLayer ? f.openFlowFailure : f.openNetworkFailure;
  if (failure != 0) {
    lastErrorCode = failure;
    return divert::invalidHandle();
  }
  return layer == kFlowLayer ? &f.flows : &f.network;
}

int32_t fakeRecv(divert::Handle h, void* packet, uint32_t packetLength, uint32_t* length,
                 void* address) {
  // Held for the whole call, including the time a receive blocks, so that the double cannot be
  // destroyed under a waiting thread.
  FakeDivert::Call call(channelOf(h)->owner());
  return channelOf(h)->receive(packet, packetLength, length, address);
}

int32_t fakeRecvEx(divert::Handle h, void* packets, uint32_t packetsLength, uint32_t* received,
                   uint64_t flags, void* addresses, uint32_t* addressesLength, void* overlapped) {
  FakeDivert::Call call(channelOf(h)->owner());
  return channelOf(h)->receiveBatch(packets, packetsLength, received, flags, addresses,
                                    addressesLength, overlapped);
}

int32_t fakeSetParam(divert::Handle h, int32_t param, uint64_t value) {
  FakeDivert::Call call(channelOf(h)->owner());
  return channelOf(h)->setParam(param, value);
}

int32_t fakeShutdown(divert::Handle h, int32_t how) {
  FakeDivert::Call call(channelOf(h)->owner());
  return channelOf(h)->shutdown(how);
}

int32_t fakeClose(divert::Handle h) {
  FakeDivert::Call call(channelOf(h)->owner());
  return channelOf(h)->close();
}

int32_t fakeFormat(const void* address, char* text, uint32_t textLength) {
  // Formatting needs no handle and works without a double too; there is then nothing to count the
  // call on.
  if (active == nullptr) return formatDivertAddress(address, text, textLength);
  FakeDivert::Call call(*active);
  return formatDivertAddress(address, text, textLength);
}

}  // namespace

// Answers set in formatAnswers, keyed by the 16 field bytes, come before the real text: an empty
// optional makes the call fail, a string is handed out as it is. With a textLength of 8, a string
// of 7 characters is copied with its NUL, one of 8 fills the buffer and has none.
int32_t formatDivertAddress(const void* address, char* text, uint32_t textLength) {
  std::array<uint8_t, 16> field;
  std::memcpy(field.data(), address, field.size());
  if (active != nullptr) {
    auto answer = active->formatAnswers.find(field);
    if (answer != active->formatAnswers.end()) {
      if (!answer->second) return fail(kInvalidParameter);
      const std::string& junk = *answer->second;
      if (junk.size() >= textLength) {
        std::memcpy(text, junk.data(), textLength);  // no room for the NUL
      } else {
        std::memcpy(text, junk.c_str(), junk.size() + 1);
      }
      return 1;
    }
  }
  std::string out = divertFieldText(field.data());
  if (out.size() >= textLength) return fail(kInsufficientBuffer);
  std::memcpy(text, out.c_str(), out.size() + 1);
  return 1;
}

// Channel

FakeDivert::Channel::Channel(FakeDivert& owner, std::string name, bool flowLayer)
    : owner_(owner),
      name_(std::move(name)),
      flowLayer_(flowLayer),
      lengthLimit_(kDefaultQueueLength),
      sizeLimit_(kDefaultQueueSize),
      timeLimit_(kDefaultQueueTime),
      batchCap_(kMaxBatch),
      abortCode_(kOperationAborted) {}

// Returns false and counts a drop when the item is refused. With a length limit of 4096 the 4097th
// waiting item is dropped, while a packet that fills the size limit exactly still fits. Flow
// events carry no packet and count towards the length only. A paused channel keeps accepting
// items.
bool FakeDivert::Channel::push(Item item) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || shut_ || items_.size() >= lengthLimit_ ||
        queuedBytes_ + item.packet.size() > sizeLimit_) {
      ++dropped_;
      return false;
    }
    queuedBytes_ += item.packet.size();
    items_.push_back(std::move(item));
  }
  // One condition variable serves receivers, waitIdle and close, which wait for different things,
  // so all have to be woken.
  cv_.notify_all();
  return true;
}

// An empty queue is not enough: the receiver may still be working on what it took last. Only its
// return to await, seen as waiting_ above 0, shows that it is done. After a shutdown it may never
// come back, so the empty queue suffices then. Returns false on timeout.
bool FakeDivert::Channel::waitIdle(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [this] { return closed_ || (items_.empty() && (waiting_ > 0 || shut_)); });
}

bool FakeDivert::Channel::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// Holds back the receivers while pushes go on, so a test can build up a batch or overfill the
// queue. Shutdown and close end the pause as well.
void FakeDivert::Channel::pause() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = true;
}

void FakeDivert::Channel::resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  cv_.notify_all();
}

// Not bound by the maxima that setParam enforces, so a test can choose tiny queues. Items already
// waiting stay, even above the new limits.
void FakeDivert::Channel::setQueueLimits(uint64_t packets, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  lengthLimit_ = packets;
  sizeLimit_ = bytes;
}

uint64_t FakeDivert::Channel::queueLengthLimit() {
  std::lock_guard<std::mutex> lock(mu_);
  return lengthLimit_;
}

uint64_t FakeDivert::Channel::queueSizeLimit() {
  std::lock_guard<std::mutex> lock(mu_);
  return sizeLimit_;
}

// The time limit is only stored and reported; waiting items do not expire by it.
uint64_t FakeDivert::Channel::queueTimeLimit() {
  std::lock_guard<std::mutex> lock(mu_);
  return timeLimit_;
}

uint64_t FakeDivert::Channel::dropped() {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

std::vector<size_t> FakeDivert::Channel::batches() {
  std::lock_guard<std::mutex> lock(mu_);
  return batches_;
}

void FakeDivert::Channel::setBatchCap(size_t packets) {
  std::lock_guard<std::mutex> lock(mu_);
  // At least 1, because await relies on taking one item once it has woken with a filled queue.
  batchCap_ = std::clamp<size_t>(packets, 1, kMaxBatch);
}

void FakeDivert::Channel::setClosing(Closing closing) {
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = closing;
}

void FakeDivert::Channel::setAbortCode(uint32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  abortCode_ = code;
}

// Blocks until there is something to take, then moves up to most items into out and returns 0 with
// at least one in it, or returns an error code with out untouched. Expects out to be empty. A
// channel closed before the call gives kInvalidHandle, one closed during the wait gives
// abortCode_.
uint32_t FakeDivert::Channel::await(std::vector<Item>& out, size_t most, uint64_t room) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return kInvalidHandle;
  ++waiting_;
  cv_.notify_all();  // an idle wait or a hanging close looks at waiting_
  cv_.wait(lock, [this] { return closed_ || shut_ || (!paused_ && !items_.empty()); });
  --waiting_;
  if (closed_) return abortCode_;
  // A shutdown lets the waiting items be received first; only the empty queue reports the end.
  if (items_.empty()) return kNoData;  // shut down and drained
  uint64_t used = 0;
  while (out.size() < most && !items_.empty()) {
    const Item& next = items_.front();
    // The first item is taken whatever its size, so an oversized packet is cut by the caller
    // instead of blocking the queue. With room for 3000 bytes and packets of 1400, 1400 and 400,
    // two are taken (2800) and the third, which would make 3200, waits for the next call. An item
    // with a failure always travels alone.
    if (!out.empty() && (next.failure != 0 || used + next.packet.size() > room)) break;
    // The size has to be read before the move empties the item and pop_front ends the reference.
    used += next.packet.size();
    queuedBytes_ -= next.packet.size();
    out.push_back(std::move(items_.front()));
    items_.pop_front();
    if (out.back().failure != 0) break;
  }
  // Only real deliveries are recorded; a failure item does not appear in batches().
  if (out.front().failure == 0) batches_.push_back(out.size());
  lock.unlock();
  // The queue may now be empty and waiting_ has dropped, which waitIdle and a hanging close look
  // at.
  cv_.notify_all();
  return 0;
}

int32_t FakeDivert::Channel::receive(void* packet, uint32_t packetLength, uint32_t* length,
                                     void* address) {
  // The flow handle takes no packet buffer; the packet handle the largest.
  bool expected = flowLayer_ ? packet == nullptr && packetLength == 0
                             : packet != nullptr && packetLength == kLargestPacket;
  if (!expected || length == nullptr || address == nullptr) return fail(kInvalidParameter);
  std::vector<Item> got;
  if (uint32_t code = await(got, 1, packetLength)) return fail(code);
  Item& item = got.front();
  // Runs with mu_ free, so the hook may push to either channel, and before the receive returns to
  // its caller.
  if (item.taken) item.taken();
  size_t copied = std::min<size_t>(item.packet.size(), packetLength);
  // On the flow handle packet is null, which memcpy must not be given even for zero bytes.
  if (copied > 0) std::memcpy(packet, item.packet.data(), copied);
  std::memcpy(address, item.address.data(), kRecordSize);
  *length = item.length.value_or(uint32_t(copied));
  // Reported only after the copying: a truncated packet gives its bytes and its address along with
  // the error.
  if (item.failure != 0) return fail(item.failure);
  if (copied < item.packet.size()) return fail(kInsufficientBuffer);
  return 1;
}

int32_t FakeDivert::Channel::receiveBatch(void* packets, uint32_t packetsLength, uint32_t* received,
                                          uint64_t flags, void* addresses,
                                          uint32_t* addressesLength, void* overlapped) {
  // The packet buffer and its length must be both present or both absent, and there must be room
  // for at least one address record.
  if (flags != 0 || overlapped != nullptr || received == nullptr || addresses == nullptr ||
      addressesLength == nullptr || (packets == nullptr) != (packetsLength == 0) ||
      *addressesLength < kRecordSize)
    return fail(kInvalidParameter);
  size_t most;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Room for 800 bytes of addresses allows 10 records, unless the test's cap is lower. The lock
    // ends with this block because await takes the same mutex.
    most = std::min({size_t(*addressesLength / kRecordSize), kMaxBatch, batchCap_});
  }
  std::vector<Item> got;
  if (uint32_t code = await(got, most, packetsLength)) return fail(code);
  auto* out = static_cast<uint8_t*>(packets);
  auto* records = static_cast<uint8_t*>(addresses);
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].taken) got[i].taken();
    // Only a first packet can be cut here, since await has checked the later ones against the same
    // room. The packets lie end to end without gaps, and record i belongs to packet i.
    size_t n = std::min<size_t>(got[i].packet.size(), packetsLength - at);
    if (n > 0) std::memcpy(out + at, got[i].packet.data(), n);
    std::memcpy(records + i * kRecordSize, got[i].address.data(), kRecordSize);
    at += n;
  }
  const Item& first = got.front();
  *received = uint32_t(at);
  *addressesLength = uint32_t(got.size() * kRecordSize);
  if (first.failure != 0) {
    // A bare failure has no address to report; a truncated packet keeps its one record.
    if (first.packet.empty()) *addressesLength = 0;
    return fail(first.failure);
  }
  if (first.packet.size() > packetsLength) return fail(kInsufficientBuffer);
  return 1;
}

int32_t FakeDivert::Channel::setParam(int32_t param, uint64_t value) {
  // Logged before mu_ is taken, so the double's mutex and the channel's are not held together.
  // Refused calls are in the log too.
  owner_.log("set " + name_ + " " + std::to_string(param) + " " + std::to_string(value));
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return fail(kInvalidHandle);
  // The driver refuses values beyond its maxima and keeps the old one.
  switch (param) {
    case kQueueLengthParam:
      if (value == 0 || value > kMaxQueueLength) return fail(kInvalidParameter);
      lengthLimit_ = value;
      return 1;
    case kQueueSizeParam:
      if (value == 0 || value > kMaxQueueSize) return fail(kInvalidParameter);
      sizeLimit_ = value;
      return 1;
    case kQueueTimeParam:
      if (value == 0 || value > kMaxQueueTime) return fail(kInvalidParameter);
      timeLimit_ = value;
      return 1;
  }
  return fail(kInvalidParameter);
}

int32_t FakeDivert::Channel::shutdown(int32_t how) {
  owner_.log("shutdown " + name_ + " " + std::to_string(how));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return fail(kInvalidHandle);
    if (how < kShutdownReceive || how > kShutdownBoth) return fail(kInvalidParameter);
    // Shutting down only the sending side succeeds and changes nothing for the receivers.
    if ((how & kShutdownReceive) == 0) return 1;
    shut_ = true;
    // A paused channel would otherwise keep its receivers from draining the queue.
    paused_ = false;
  }
  cv_.notify_all();
  return 1;
}

// closeCalled_ is set at the start and closed_ at the end, so a second close fails even while the
// first one hangs. Receives go on during such a hang, since waiting gives up mu_.
int32_t FakeDivert::Channel::close() {
  owner_.log("close " + name_);
  std::unique_lock<std::mutex> lock(mu_);
  if (closeCalled_) return fail(kInvalidHandle);
  closeCalled_ = true;
  if (closing_ == Closing::HangsForever) {
    cv_.wait(lock, [this] { return released_; });
  } else if (closing_ == Closing::HangsWhileReceiving) {
    // Ends when no thread is blocked in await, or earlier through a shutdown or release().
    cv_.wait(lock, [this] { return released_ || shut_ || waiting_ == 0; });
  }
  // Receivers blocked in await wake to this and return abortCode_. What was still queued is
  // discarded without counting as dropped.
  closed_ = true;
  paused_ = false;
  items_.clear();
  queuedBytes_ = 0;
  lock.unlock();
  cv_.notify_all();
  return 1;
}

// Stays in force, so a close called later does not hang either.
void FakeDivert::Channel::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

// Scheduler

void FakeDivert::Scheduler::at(std::chrono::steady_clock::time_point when,
                               std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once stopping, no action is accepted, so no thread can be started after stop() has joined.
    if (stopping_) return;
    due_.emplace(when, std::move(action));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

// busy_ covers the action that has left due_ but is still running; without it the wait could end
// before that action has queued its items.
bool FakeDivert::Scheduler::waitEmpty(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return due_.empty() && !busy_; });
}

// Pending actions are dropped, a running one is finished. The join is outside the lock because
// run() needs mu_ to come to its end.
void FakeDivert::Scheduler::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    due_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FakeDivert::Scheduler::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = due_.begin();
    if (std::chrono::steady_clock::now() < next->first) {
      // The wait may end early through a new action or a stop, so the loop starts over and looks
      // up the earliest entry again.
      cv_.wait_until(lock, next->first);
      continue;
    }
    // Taken out of due_ before unlocking, as stop() may clear the map while the action runs.
    // Running it unlocked also lets it call at().
    std::function<void()> action = std::move(next->second);
    due_.erase(next);
    busy_ = true;
    lock.unlock();
    action();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// FakeDivert

FakeDivert::Call::Call(FakeDivert& d) : d_(d) {
  std::lock_guard<std::mutex> lock(d_.mu_);
  ++d_.inside_;
}

FakeDivert::Call::~Call() {
  std::lock_guard<std::mutex> lock(d_.mu_);
  --d_.inside_;
  // Notified with mu_ still held: once inside_ is 0 the waiting destructor may take the double
  // away, but it cannot pass its wait before this lock is released.
  d_.cv_.notify_all();
}

FakeDivert::FakeDivert() {
  // The library's procedures are plain functions that carry no object, so they can serve only one
  // double.
  if (active) throw std::logic_error("one FakeDivert at a time");
  active = this;
}

FakeDivert::~FakeDivert() {
  // The scheduler goes first so that no action touches the channels during the teardown; then
  // hanging closes are let go, as the unload may be waiting behind them.
  scheduler_.stop();
  releaseCloses();
  if (!waitUnloaded()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (inside_ > 0) {
      // Going now would pull the double from under a running call.
      std::fprintf(stderr, "FakeDivert: %d calls still inside the library at its end\n", inside_);
      std::abort();
    }
    ADD_FAILURE() << "the capture did not unload the library";
  }
  active = nullptr;
}

FakeDivert::Item FakeDivert::flowEvent(uint8_t event, uint32_t pid, const std::string& local,
                                       uint16_t lp, const std::string& remote, uint16_t rp,
                                       uint8_t proto) {
  Item item;
  item.address =
      flowRecord(event, pid, IpAddress::parse(local), lp, IpAddress::parse(remote), rp, proto);
  return item;
}

FakeDivert::Item FakeDivert::packet(std::vector<uint8_t> bytes, bool outbound) {
  Item item;
  // The version is the upper half of the first byte: 0x60 >> 4 is 6. This must read bytes before
  // the next line moves them away.
  item.address = packetRecord(outbound, !bytes.empty() && bytes[0] >> 4 == 6);
  item.packet = std::move(bytes);
  return item;
}

// The item holds only the kept bytes and carries the error itself, so the receive fails even
// though its buffer was large enough. The length in the IP header remains that of the whole
// packet.
FakeDivert::Item FakeDivert::truncated(std::vector<uint8_t> bytes, bool outbound, size_t keep) {
  bytes.resize(std::min(keep, bytes.size()));
  Item item = packet(std::move(bytes), outbound);
  item.failure = kInsufficientBuffer;
  return item;
}

FakeDivert::Item FakeDivert::failure(uint32_t code) {
  Item item;
  item.failure = code;
  return item;
}

// Without establishedAfter all packets are queued at once and no flow event follows. Otherwise the
// flow is announced after that delay, and the last afterDeleted packets are held back until the
// FLOW_DELETED is received. With 5 packets and afterDeleted 2, three are queued now and two then.
void FakeDivert::play(const Connection& c) {
  std::vector<Item> packets;
  bool v6 = !IpAddress::parse(c.local).isV4();
  for (const Connection::Packet& p : c.packets) {
    const std::string& src = p.outbound ? c.local : c.remote;
    const std::string& dst = p.outbound ? c.remote : c.local;
    uint16_t sport = p.outbound ? c.localPort : c.remotePort;
    uint16_t dport = p.outbound ? c.remotePort : c.localPort;
    packets.push_back(packet(v6 ? ipv6Packet(src, dst, c.protocol, sport, dport, p.size)
                                : ipv4Packet(src, dst, c.protocol, sport, dport, p.size),
                             p.outbound));
  }
  if (!c.establishedAfter) {
    for (Item& p : packets) network.push(std::move(p));
    return;
  }
  size_t late = std::min(c.afterDeleted, packets.size());
  // Shared, because the hook is copied along with its item and std::function needs a copyable
  // target; all copies refer to the same packets.
  auto lastOnes = std::make_shared<std::vector<Item>>(packets.end() - late, packets.end());
  packets.resize(packets.size() - late);
  for (Item& p : packets) network.push(std::move(p));

  Item established = flowEvent(1, c.pid, c.local, c.localPort, c.remote, c.remotePort, c.protocol);
  std::optional<Item> deleted;
  if (late > 0) {
    deleted = flowEvent(2, c.pid, c.local, c.localPort, c.remote, c.remotePort, c.protocol);
    deleted->taken = [this, lastOnes] {
      for (Item& p : *lastOnes) network.push(std::move(p));
    };
  }
  scheduler_.at(std::chrono::steady_clock::now() + *c.establishedAfter,
                [this, established = std::move(established), deleted = std::move(deleted)] {
                  flows.push(established);
                  if (deleted) flows.push(*deleted);
                });
}

// The scheduler comes first because its actions fill the flow queue. The timeout applies to each
// of the three waits, so the whole can take up to three times as long.
bool FakeDivert::waitQuiet(std::chrono::steady_clock::duration timeout) {
  // The flow handle before the packet handle: taking a FLOW_DELETED can
  // queue packets.
  return scheduler_.waitEmpty(timeout) && flows.waitIdle(timeout) && network.waitIdle(timeout);
}

void FakeDivert::releaseCloses() {
  flows.release();
  network.release();
}

bool FakeDivert::waitUnloaded(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Both are needed: unload clears loaded_ while its own call is still counted in inside_.
  return cv_.wait_for(lock, timeout, [this] { return !loaded_ && inside_ == 0; });
}

// Takes mu_, so callers must not hold it; load and unload log before they lock.
void FakeDivert::log(std::string call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeDivert::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

bool FakeDivert::loaded() {
  std::lock_guard<std::mutex> lock(mu_);
  return loaded_;
}

Result<std::string> FakeDivert::executablePath() {
  Call call(*this);
  log("exe path");
  if (exePathError) return Error{*exePathError};
  return exePath;
}

// The module is the double's own address, which procedure() checks for.
LibraryLoader::Module FakeDivert::load(const std::string& fullPath) {
  Call call(*this);
  log("load " + fullPath);
  if (loadFailure != 0) {
    lastErrorCode = loadFailure;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  loaded_ = true;
  return this;
}

// Names listed in missing fail just like unknown ones. The caller has to cast the pointer back to
// the exact signature before calling it.
LibraryLoader::Procedure FakeDivert::procedure(Module module, const char* name) {
  Call call(*this);
  log("lookup " + std::string(name));
  if (module != this || missing.count(name)) {
    lastErrorCode = kProcNotFound;
    return nullptr;
  }
  const std::string n = name;
  if (n == "WinDivertOpen") return reinterpret_cast<Procedure>(&fakeOpen);
  if (n == "WinDivertRecv") return reinterpret_cast<Procedure>(&fakeRecv);
  if (n == "WinDivertRecvEx") return reinterpret_cast<Procedure>(&fakeRecvEx);
  if (n == "WinDivertSetParam") return reinterpret_cast<Procedure>(&fakeSetParam);
  if (n == "WinDivertHelperFormatIPv6Address") return reinterpret_cast<Procedure>(&fakeFormat);
  if (n == "WinDivertShutdown") return reinterpret_cast<Procedure>(&fakeShutdown);
  if (n == "WinDivertClose") return reinterpret_cast<Procedure>(&fakeClose);
  lastErrorCode = kProcNotFound;
  return nullptr;
}

Status FakeDivert::unload(Module) {
  Call call(*this);
  log("unload");
  // Declared after call and therefore released before it; the Call destructor locks the same mutex
  // and would deadlock otherwise. Its notification also wakes waitUnloaded.
  std::lock_guard<std::mutex> lock(mu_);
  loaded_ = false;
  return Status();
}

uint32_t FakeDivert::lastError() { return lastErrorCode; }

std::string FakeDivert::errorText(uint32_t code) {
  switch (code) {
    case 5:
      return "Access is denied.";
    case kInvalidHandle:
      return "The handle is invalid.";
    case kInvalidParameter:
      return "The parameter is incorrect.";
    case kInsufficientBuffer:
      return "The data area passed to a system call is too small.";
    case 126:
      return "The specified module could not be found.";
    case kProcNotFound:
      return "The specified procedure could not be found.";
    case kNoData:
      return "The pipe is being closed.";
    case kOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an application "
             "request.";
  }
  return "winapi error #" + std::to_string(code);
}

namespace {

// The transport header after the IP header, and the packet padded.
std::vector<uint8_t> withTransport(std::vector<uint8_t> p, size_t at, uint8_t proto, uint16_t sport,
                                   uint16_t dport) {
  // Ports go in network order: 443 becomes 01 bb. Other protocols keep a zeroed transport part.
  if (proto == 6 || proto == 17) {
    p[at] = uint8_t(sport >> 8);
    p[at + 1] = uint8_t(sport);
    p[at + 2] = uint8_t(dport >> 8);
    p[at + 3] = uint8_t(dport);
  }
  if (proto == 6) p[at + 12] = 0x50;  // data offset: a 20-byte header
  return p;
}

}  // namespace

// totalLength counts the IP header and is raised to the smallest packet that holds both headers:
// 40 bytes for TCP, 28 for the rest. Checksums stay zero.
std::vector<uint8_t> ipv4Packet(const std::string& src, const std::string& dst, uint8_t proto,
                                uint16_t sport, uint16_t dport, size_t totalLength) {
  IpAddress s = IpAddress::parse(src), d = IpAddress::parse(dst);
  if (!s.isV4() || !d.isV4()) throw std::invalid_argument("ipv4Packet needs IPv4 addresses");
  size_t transport = proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(std::max(20 + transport, totalLength), 0);
  // Version 4 and a header of five 32-bit words, so the transport header starts at byte 20.
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = proto;
  std::memcpy(&p[12], s.bytes(), 4);
  std::memcpy(&p[16], d.bytes(), 4);
  return withTransport(std::move(p), 20, proto, sport, dport);
}

std::vector<uint8_t> ipv6Packet(const std::string& src, const std::string& dst, uint8_t proto,
                                uint16_t sport, uint16_t dport, size_t totalLength) {
  IpAddress s = IpAddress::parse(src), d = IpAddress::parse(dst);
  if (!s.valid() || s.isV4() || !d.valid() || d.isV4())
    throw std::invalid_argument("ipv6Packet needs IPv6 addresses");
  size_t transport = proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(std::max(40 + transport, totalLength), 0);
  p[0] = 0x60;
  // Unlike IPv4's total length this leaves out the 40-byte header: a packet of 1280 bytes gets
  // 1240, written 04 d8.
  p[4] = uint8_t((p.size() - 40) >> 8);
  p[5] = uint8_t(p.size() - 40);
  p[6] = proto;
  p[7] = 64;
  std::memcpy(&p[8], s.bytes(), 16);
  std::memcpy(&p[24], d.bytes(), 16);
  return withTransport(std::move(p), 40, proto, sport, dport);
}

}  // namespace fm::test
