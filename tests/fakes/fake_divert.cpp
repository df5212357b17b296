#include "fakes/fake_divert.h"

#include <cstring>
#include <stdexcept>

namespace fm::test {

namespace {

FakeDivert* active = nullptr;
thread_local uint32_t lastErrorCode = 0;

constexpr uint32_t kAborted = 995;  // what a receive on a closed handle reports

FakeDivert::Channel* channelOf(divert::Handle h) { return static_cast<FakeDivert::Channel*>(h); }

divert::Handle fakeOpen(const char* filter, int32_t layer, int16_t priority, uint64_t flags) {
  FakeDivert& f = *active;
  f.log("open " + std::string(filter) + " " + std::to_string(layer) + " " +
        std::to_string(priority) + " " + std::to_string(flags));
  uint32_t failure = layer == divert::kLayerFlow ? f.openFlowFailure : f.openNetworkFailure;
  if (failure != 0) {
    lastErrorCode = failure;
    return divert::invalidHandle();
  }
  return layer == divert::kLayerFlow ? &f.flows : &f.network;
}

int32_t fakeRecv(divert::Handle h, void* packet, uint32_t packetLength, uint32_t* length,
                 void* address) {
  return channelOf(h)->receive(packet, packetLength, length, address);
}

int32_t fakeSetParam(divert::Handle h, int32_t param, uint64_t value) {
  FakeDivert::Channel* c = channelOf(h);
  c->owner().log("set " + c->name() + " " + std::to_string(param) + " " + std::to_string(value));
  return 1;
}

int32_t fakeFormat(const void* address, char* text, uint32_t textLength) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), address, 16);
  std::string out;
  auto answer = active->formatAnswers.find(bytes);
  if (answer != active->formatAnswers.end()) {
    if (!answer->second) {
      lastErrorCode = 87;
      return 0;
    }
    out = *answer->second;
  } else {
    IpAddress a = IpAddress::v6(bytes.data());
    out = a.isV4() ? "::ffff:" + a.text() : a.text();
  }
  if (out.size() >= textLength) {
    std::memcpy(text, out.data(), textLength);  // no room for the NUL
  } else {
    std::memcpy(text, out.c_str(), out.size() + 1);
  }
  return 1;
}

int32_t fakeClose(divert::Handle h) {
  FakeDivert::Channel* c = channelOf(h);
  c->owner().log("close " + c->name());
  c->close();
  return 1;
}

}  // namespace

void FakeDivert::Channel::push(Item item) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void FakeDivert::Channel::waitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_ || (items_.empty() && waiting_); });
}

int32_t FakeDivert::Channel::receive(void* packet, uint32_t packetLength, uint32_t* length,
                                     void* address) {
  // The flow handle takes no packet buffer; the packet handle the largest.
  bool flowCall = packet == nullptr && packetLength == 0;
  bool packetCall = packet != nullptr && packetLength == divert::kMtuMax;
  if (name_ == "flow" ? !flowCall : !packetCall) {
    lastErrorCode = 87;
    return 0;
  }
  std::unique_lock<std::mutex> lock(mu_);
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
  waiting_ = false;
  if (closed_) {
    lastErrorCode = kAborted;
    return 0;
  }
  Item item = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  if (item.failure != 0) {
    lastErrorCode = item.failure;
    return 0;
  }
  std::memcpy(address, item.address.data(), item.address.size());
  if (packet)
    std::memcpy(packet, item.packet.data(), std::min<size_t>(item.packet.size(), packetLength));
  *length = item.length.value_or(uint32_t(item.packet.size()));
  return 1;
}

void FakeDivert::Channel::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FakeDivert::Channel::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

FakeDivert::FakeDivert() {
  if (active) throw std::logic_error("one FakeDivert at a time");
  active = this;
}

FakeDivert::~FakeDivert() { active = nullptr; }

std::array<uint8_t, 16> FakeDivert::field(const IpAddress& a) {
  std::array<uint8_t, 16> f{};
  if (a.isV4()) {
    f[10] = f[11] = 0xff;
    std::memcpy(&f[12], a.bytes(), 4);
  } else if (a.valid()) {
    std::memcpy(f.data(), a.bytes(), 16);
  }
  return f;
}

FakeDivert::Item FakeDivert::flowEvent(uint8_t event, uint32_t pid, const std::string& local,
                                       uint16_t lp, const std::string& remote, uint16_t rp,
                                       uint8_t proto) {
  Item item;
  item.address.fill(0xEE);  // bytes the reader must not look at
  item.address[divert::kEventAt] = event;
  for (int i = 0; i < 4; ++i) item.address[divert::kProcessIdAt + i] = uint8_t(pid >> (8 * i));
  auto l = field(IpAddress::parse(local));
  auto r = field(IpAddress::parse(remote));
  std::memcpy(&item.address[divert::kLocalAddrAt], l.data(), 16);
  std::memcpy(&item.address[divert::kRemoteAddrAt], r.data(), 16);
  item.address[divert::kLocalPortAt] = uint8_t(lp);
  item.address[divert::kLocalPortAt + 1] = uint8_t(lp >> 8);
  item.address[divert::kRemotePortAt] = uint8_t(rp);
  item.address[divert::kRemotePortAt + 1] = uint8_t(rp >> 8);
  item.address[divert::kProtocolAt] = proto;
  item.length = 0;
  return item;
}

FakeDivert::Item FakeDivert::packet(std::vector<uint8_t> bytes, bool outbound) {
  Item item;
  item.address.fill(0xEE);
  item.address[divert::kFlagsAt] = uint8_t(outbound ? 0xFF : 0xFF & ~divert::kOutboundBit);
  item.packet = std::move(bytes);
  return item;
}

FakeDivert::Item FakeDivert::failure(uint32_t code) {
  Item item;
  item.failure = code;
  return item;
}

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
  log("exe path");
  if (exePathError) return Error{*exePathError};
  return exePath;
}

LibraryLoader::Module FakeDivert::load(const std::string& fullPath) {
  log("load " + fullPath);
  if (loadFailure != 0) {
    lastErrorCode = loadFailure;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  loaded_ = true;
  return this;
}

LibraryLoader::Procedure FakeDivert::procedure(Module module, const char* name) {
  log("lookup " + std::string(name));
  if (module != this || missing.count(name)) {
    lastErrorCode = 127;
    return nullptr;
  }
  std::string n = name;
  if (n == "WinDivertOpen") return reinterpret_cast<Procedure>(&fakeOpen);
  if (n == "WinDivertRecv") return reinterpret_cast<Procedure>(&fakeRecv);
  if (n == "WinDivertSetParam") return reinterpret_cast<Procedure>(&fakeSetParam);
  if (n == "WinDivertHelperFormatIPv6Address") return reinterpret_cast<Procedure>(&fakeFormat);
  if (n == "WinDivertClose") return reinterpret_cast<Procedure>(&fakeClose);
  lastErrorCode = 127;
  return nullptr;
}

Status FakeDivert::unload(Module) {
  log("unload");
  std::lock_guard<std::mutex> lock(mu_);
  loaded_ = false;
  return Status();
}

uint32_t FakeDivert::lastError() { return lastErrorCode; }

std::string FakeDivert::errorText(uint32_t code) {
  switch (code) {
    case 5:
      return "Access is denied.";
    case 87:
      return "The parameter is incorrect.";
    case 126:
      return "The specified module could not be found.";
    case 127:
      return "The specified procedure could not be found.";
    case 995:
      return "The I/O operation has been aborted because of either a thread exit or an application "
             "request.";
  }
  return "winapi error #" + std::to_string(code);
}

std::vector<uint8_t> ipv4Packet(const std::string& src, const std::string& dst, uint8_t proto,
                                uint16_t sport, uint16_t dport, size_t totalLength) {
  IpAddress s = IpAddress::parse(src), d = IpAddress::parse(dst);
  if (!s.isV4() || !d.isV4()) throw std::invalid_argument("ipv4Packet needs IPv4 addresses");
  size_t transport = proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(std::max(20 + transport, totalLength), 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = proto;
  std::memcpy(&p[12], s.bytes(), 4);
  std::memcpy(&p[16], d.bytes(), 4);
  if (proto == 6 || proto == 17) {
    p[20] = uint8_t(sport >> 8);
    p[21] = uint8_t(sport);
    p[22] = uint8_t(dport >> 8);
    p[23] = uint8_t(dport);
  }
  return p;
}

}  // namespace fm::test
