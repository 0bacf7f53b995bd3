/*
 * Plays the device end of the link protocol for any number of hosts at once, each attached as a
 * numbered port with its own byte sink and packet assembler. Bytes from a transport are assembled
 * per port and passed to handlePacket, which records them under lock_, answers the link-level
 * packets itself and hands the rest to the pluggable handler. A worker thread, started by the
 * constructor and joined by the destructor, sends the late replies queued by send() and the
 * heartbeats of each port. Every recorded change bumps generation_ and notifies changed_, which
 * both the worker and waitFor sleep on.
 */
#include "SimDevice.h"

#include <algorithm>
#include <chrono>

#include "aLink.h"

namespace {

// Caps received_ only; receivedCount_ keeps counting every packet, so it can exceed this.
const size_t kMaxRecorded = 65536;

// Monotonic milliseconds, so due times and heartbeat schedules do not move if the wall clock is
// set.
uint64_t sNowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Frames a packet as address byte, length byte, then the data; the length is cast to a byte, so
// callers keep it within aPACKET_MAX_DATA first, as send() does.
std::vector<uint8_t> sWire(uint8_t address, const uint8_t* data, size_t length) {
  std::vector<uint8_t> bytes;
  bytes.reserve(length + 2);
  bytes.push_back(address);
  bytes.push_back(uint8_t(length));
  bytes.insert(bytes.end(), data, data + length);
  return bytes;
}

// Heartbeat k (0 or 1) is answered with the data {0, k + 2}, so a valid answer is exactly two
// bytes, 0 then 2 or 3.
bool sIsHeartbeatAnswer(const SimPacket& p) {
  return p.data.size() == 2 && p.data[0] == 0 && (p.data[1] == 2 || p.data[1] == 3);
}

// The port whose request this thread is handling, so that whatever the
// handler sends answers on that port.
thread_local const SimDevice* tHandlingDevice = nullptr;
thread_local SimDevice::Port tHandlingPort = 0;

// Sets the handling device and port for the lifetime of the object and restores the previous pair
// afterwards, so nested handling on one thread unwinds correctly.
struct HandlingPort {
  const SimDevice* savedDevice;
  SimDevice::Port savedPort;
  HandlingPort(const SimDevice* device, SimDevice::Port port) : savedDevice(tHandlingDevice), savedPort(tHandlingPort) {
    tHandlingDevice = device;
    tHandlingPort = port;
  }
  ~HandlingPort() {
    tHandlingDevice = savedDevice;
    tHandlingPort = savedPort;
  }
};

}  // namespace

// Each port owns its assembler, so half a packet from one host never merges with bytes from
// another; it is freed when the last PortRef goes.
SimDevice::PortState::PortState() : assembler(aPacket_Create()) {}
SimDevice::PortState::~PortState() {
  if (assembler) aPacket_Destroy(&assembler);
}

SimDevice::SimDevice(const Config& config) : config_(config) {
  worker_ = std::thread([this] { workerLoop(); });
}

// stopping_ is set under lock_ so the worker cannot check it and then sleep past the notify; the
// join finishes before any member the worker uses is destroyed.
SimDevice::~SimDevice() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

// Port numbers start at 1 and are never reused, so 0 can mean no port. The first heartbeat is due
// one period after attaching.
SimDevice::Port SimDevice::attach(Sink sink) {
  PortRef state = std::make_shared<PortState>();
  state->sink = std::move(sink);
  Port port;
  {
    std::lock_guard<std::mutex> guard(lock_);
    port = nextPort_++;
    state->nextHeartbeatMs = sNowMs() + config_.heartbeatMs;
    ports_[port] = state;
    // Until a request says otherwise, output nobody asked for goes to the
    // host that came last.
    activePort_ = port;
    ++generation_;
  }
  changed_.notify_all();
  return port;
}

void SimDevice::detach(Port port) {
  PortRef state;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = ports_.find(port);
    if (it == ports_.end()) return;
    state = it->second;
    ports_.erase(it);
    // The map is ordered by port number, so the fallback is the most recently attached host that
    // remains.
    if (activePort_ == port) activePort_ = ports_.empty() ? 0 : ports_.rbegin()->first;
    // Late replies queued for this host are dropped, not redirected to another port.
    for (auto d = delayed_.begin(); d != delayed_.end();) d = d->port == port ? delayed_.erase(d) : std::next(d);
    ++generation_;
  }
  {
    // Taking writeLock waits for a sink call in progress; later emits still find the shared state
    // but see no sink.
    std::lock_guard<std::mutex> guard(state->writeLock);
    state->sink = nullptr;
  }
  changed_.notify_all();
}

bool SimDevice::attached() {
  std::lock_guard<std::mutex> guard(lock_);
  return !ports_.empty();
}

SimDevice::PortRef SimDevice::portOf(Port port) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = ports_.find(port);
  return it == ports_.end() ? PortRef() : it->second;
}

// Called with lock_ held.
SimDevice::Port SimDevice::replyPort() {
  // The device check stops a handler of another SimDevice on this thread from choosing a port of
  // this one; a handling port that was detached meanwhile falls back to activePort_, which is 0
  // and sends nothing when no host is attached.
  if (tHandlingDevice == this && tHandlingPort && ports_.count(tHandlingPort)) return tHandlingPort;
  return activePort_;
}

// Runs without lock_ while the sink writes, so a slow transport never blocks recording or the
// worker; writeLock keeps writes to one port from interleaving.
void SimDevice::emit(Port port, const uint8_t* bytes, size_t length) {
  PortRef state = portOf(port);
  if (!state) return;
  std::lock_guard<std::mutex> guard(state->writeLock);
  if (state->sink) state->sink(bytes, length);
}

void SimDevice::receive(Port port, const uint8_t* bytes, size_t length) {
  PortRef state = portOf(port);
  if (!state) return;
  aPacket* assembler = state->assembler;
  for (size_t i = 0; i < length; ++i) {
    // Bytes may arrive in any split across calls because the assembler keeps its partial packet
    // between them. On a framing error the partial packet and the offending byte are discarded and
    // assembly restarts at the next byte.
    if (aPacket_AddByte(assembler, bytes[i]) != aErrNone) {
      // A device cannot resynchronise a host; it drops what it cannot parse.
      aPacket_Reset(assembler);
      continue;
    }
    if (!aPacket_IsComplete(assembler)) continue;
    SimPacket packet;
    packet.address = assembler->address;
    packet.data.assign(assembler->data, assembler->data + assembler->dataSize);
    aPacket_Reset(assembler);
    handlePacket(port, packet);
  }
}

void SimDevice::handlePacket(Port port, const SimPacket& packet) {
  PacketHandler handler;
  bool silent;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the silent check, so a silent device still shows what the host sent.
    received_.push_back(packet);
    if (received_.size() > kMaxRecorded) received_.pop_front();
    ++receivedCount_;
    ++generation_;
    if (ports_.count(port)) activePort_ = port;
    silent = silent_;
    handler = handler_;
    if (packet.address == cmdFORCEROUTE && packet.data.size() == 1) routeValues_.push_back(packet.data[0]);
    if (packet.address == cmdMAGIC && packet.data.empty()) ++identityQueries_;
    // With a heartbeat of 0 then 1 outstanding, expected is [2, 3]; if an answer 3 arrives first
    // it counts as bad and pops the 2, and a following 3 then counts as ok.
    if (packet.address == config_.address && sIsHeartbeatAnswer(packet)) {
      // Answers come in the order of the heartbeats; on a slow line the next
      // heartbeat may go out before the answer to the last one is in.
      auto it = ports_.find(port);
      std::deque<uint8_t>* expected = it == ports_.end() ? nullptr : &it->second->expectedAnswers;
      if (expected && !expected->empty() && expected->front() == packet.data[1]) {
        ++heartbeatAnswersOk_;
      } else {
        ++heartbeatAnswersBad_;
      }
      if (expected && !expected->empty()) expected->pop_front();
    }
  }
  changed_.notify_all();
  if (silent) return;
  // From here until return, any send() from this thread, the handler's included, replies on this
  // port.
  HandlingPort handling(this, port);
  // Route control is recorded only; it is never answered or passed to the handler.
  if (packet.address == cmdFORCEROUTE) return;
  if (packet.address == cmdMAGIC) {
    if (packet.data.empty()) send(config_.address, nullptr, 0);
    return;
  }
  if (packet.address == config_.address && sIsHeartbeatAnswer(packet)) return;
  if (handler && handler(*this, packet)) return;
  // Echo applies only when no handler is set; a handler returning false gets no echo.
  if (!handler && config_.echo && packet.address == config_.address) {
    send(config_.address, packet.data.data(), packet.data.size());
  }
}

// Oversized data is dropped silently, as is everything while silent.
void SimDevice::send(uint8_t address, const uint8_t* data, size_t length) {
  if (length > aPACKET_MAX_DATA) return;
  std::vector<uint8_t> bytes = sWire(address, data, length);
  Port port;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (silent_) return;
    port = replyPort();
    // With no delay but late replies still pending, a new reply is queued with a due time of now,
    // so it cannot overtake them. The notify lets the worker recompute its wake-up time.
    if (replyDelayMs_ || !delayed_.empty()) {
      // Late answers keep their order behind earlier late answers.
      delayed_.push_back(Timed{sNowMs() + replyDelayMs_, port, std::move(bytes)});
      changed_.notify_all();
      return;
    }
  }
  emit(port, bytes.data(), bytes.size());
}

void SimDevice::sendRaw(const std::vector<uint8_t>& bytes) {
  Port port;
  {
    std::lock_guard<std::mutex> guard(lock_);
    port = replyPort();
  }
  emit(port, bytes.data(), bytes.size());
}

void SimDevice::sendGarbage() {
  // Address, then a length of 0x3F that no packet can have, then filler.
  const std::vector<uint8_t> garbage = {config_.address, 0x3F, 0x11, 0x22, 0x33, 0x44, 0x55};
  sendRaw(garbage);
}

void SimDevice::sendOddAddress() { sendRaw({uint8_t(config_.address | 1), 0x00}); }

void SimDevice::setHandler(PacketHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handler_ = std::move(handler);
}

// Going silent also discards queued late replies, so nothing leaves afterwards.
void SimDevice::setSilent(bool silent) {
  std::lock_guard<std::mutex> guard(lock_);
  silent_ = silent;
  if (silent) delayed_.clear();
}

void SimDevice::setReplyDelayMs(uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  replyDelayMs_ = ms;
}

void SimDevice::setHeartbeatMs(uint32_t ms) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    config_.heartbeatMs = ms;
    // Every port restarts its schedule from now, so a new period takes effect at once rather than
    // after the old one expires.
    for (auto& kv : ports_) kv.second->nextHeartbeatMs = sNowMs() + ms;
  }
  changed_.notify_all();
}

// Holds lock_ for the whole loop except while emitting and sleeping; each pass collects due late
// replies and heartbeats, sends them, and then sleeps until the earliest next due time.
void SimDevice::workerLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    uint64_t now = sNowMs();
    std::vector<std::pair<Port, std::vector<uint8_t>>> due;
    while (!delayed_.empty() && delayed_.front().dueMs <= now) {
      due.emplace_back(delayed_.front().port, std::move(delayed_.front().bytes));
      delayed_.pop_front();
    }
    uint64_t wake = UINT64_MAX;
    if (!delayed_.empty()) wake = delayed_.front().dueMs;
    // Each host gets its own heartbeats, alternating up (0) and down (1).
    for (auto& kv : ports_) {
      PortState& p = *kv.second;
      // A period of 0 stops all heartbeats, so ports then add nothing to the wake-up time.
      if (!config_.heartbeatMs) break;
      if (now >= p.nextHeartbeatMs) {
        p.nextHeartbeatMs = now + config_.heartbeatMs;
        // While silent the schedule still advances, but no heartbeat is sent and no answer is
        // expected.
        if (!silent_) {
          uint8_t hb[2] = {0, p.nextHeartbeat};
          p.expectedAnswers.push_back(uint8_t(p.nextHeartbeat + 2));
          if (p.expectedAnswers.size() > 64) p.expectedAnswers.pop_front();  // a host that never answers
          p.nextHeartbeat ^= 1;
          ++generation_;
          due.emplace_back(kv.first, sWire(config_.address, hb, 2));
        }
      }
      wake = std::min(wake, p.nextHeartbeatMs);
    }
    if (!due.empty()) {
      // Emitting outside lock_ lets a sink that delivers to a host re-enter receive() without
      // deadlock; the loop then restarts because time moved on.
      guard.unlock();
      for (auto& d : due) emit(d.first, d.second.data(), d.second.size());
      guard.lock();
      continue;
    }
    // With nothing scheduled the worker sleeps until some change notifies it.
    if (wake == UINT64_MAX) {
      changed_.wait(guard);
    } else if (wake > now) {
      changed_.wait_for(guard, std::chrono::milliseconds(wake - now));
    }
  }
}

std::vector<SimPacket> SimDevice::received() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<SimPacket>(received_.begin(), received_.end());
}

uint64_t SimDevice::receivedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return receivedCount_;
}

std::vector<uint8_t> SimDevice::routeValues() {
  std::lock_guard<std::mutex> guard(lock_);
  return routeValues_;
}

uint64_t SimDevice::identityQueries() {
  std::lock_guard<std::mutex> guard(lock_);
  return identityQueries_;
}

uint64_t SimDevice::heartbeatAnswersOk() {
  std::lock_guard<std::mutex> guard(lock_);
  return heartbeatAnswersOk_;
}

uint64_t SimDevice::heartbeatAnswersBad() {
  std::lock_guard<std::mutex> guard(lock_);
  return heartbeatAnswersBad_;
}

void SimDevice::clearRecords() {
  std::lock_guard<std::mutex> guard(lock_);
  received_.clear();
  receivedCount_ = 0;
  routeValues_.clear();
  identityQueries_ = 0;
  heartbeatAnswersOk_ = heartbeatAnswersBad_ = 0;
}

// cond runs without lock_ held because the observers it calls take lock_ themselves.
bool SimDevice::waitFor(const std::function<bool()>& cond, uint32_t timeoutMs) {
  uint64_t deadline = sNowMs() + timeoutMs;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Taking the generation before evaluating cond means a change made between the check and the
      // wait still ends the wait.
      seen = generation_;
    }
    if (cond()) return true;
    uint64_t now = sNowMs();
    if (now >= deadline) return false;
    // Woken by every change; the slice covers changes made outside the lock.
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(std::min<uint64_t>(deadline - now, 20)),
                      [&] { return generation_ != seen; });
  }
}
