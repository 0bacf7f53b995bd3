// A simulated device of the family: the device side of the link protocol,
// independent of how the bytes travel. Each transport it is served on (TCP
// listener, pty with COBS frames, emulated USB bus) attaches as a port of its
// own: it feeds the device that port's bytes and gives it a sink for the
// device's. A request is answered on the port that carried it, so transports
// work side by side. At link level it answers identity queries from its
// module address, records route control, sends heartbeats on a schedule (on
// every port) and checks their answers; every other packet goes to a
// pluggable handler, so that entities, the upgrade protocol and routing can be
// added on top. It can be told to misbehave: stay silent, send garbage or a
// packet from an odd address, answer late.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "aPacket.h"

struct SimPacket {
  uint8_t address = 0;
  std::vector<uint8_t> data;
};

class SimDevice {
 public:
  struct Config {
    uint32_t serialNumber = 0x40F5849A;
    uint8_t address = 0x04;    // module address: even, non-zero
    uint8_t model = 0x13;
    uint32_t heartbeatMs = 0;  // period of heartbeats; 0 sends none
    bool echo = true;          // without a handler: answer each packet with its own data
  };
  // Gets every packet that is not link-level (identity query, route control,
  // heartbeat answer); returns true when it dealt with it. Runs on the
  // transport's thread: it may call send().
  typedef std::function<bool(SimDevice& device, const SimPacket& packet)> PacketHandler;
  // Takes the wire bytes of whole packets, one call per packet or batch.
  typedef std::function<void(const uint8_t* bytes, size_t length)> Sink;

  explicit SimDevice(const Config& config);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  const Config& config() const { return config_; }

  // Transport side. A port is one host connection on one transport.
  typedef int Port;
  Port attach(Sink sink);    // a host is connected; output for it goes to sink
  void detach(Port port);    // that host went away; waits for a write in progress
  void receive(Port port, const uint8_t* bytes, size_t length);  // host bytes, split anyhow

  // Device to host. Honours the reply delay. Called while a request is being
  // handled (by the handler, on the transport's thread), it answers on the
  // request's port; otherwise (stream samples, tests) it goes to the port
  // that most recently carried a request.
  void send(uint8_t address, const uint8_t* data, size_t length);
  void sendFromModule(const std::vector<uint8_t>& data) { send(config_.address, data.data(), data.size()); }
  // Bytes as they are, at once (for garbage and odd framing).
  void sendRaw(const std::vector<uint8_t>& bytes);

  // Behaviour.
  void setHandler(PacketHandler handler);
  void setSilent(bool silent);
  void setReplyDelayMs(uint32_t ms);
  void setHeartbeatMs(uint32_t ms);
  // A length byte beyond 28 and some data: the host loses the packet boundaries.
  void sendGarbage();
  // An empty packet from an odd address, which no module can have.
  void sendOddAddress();

  // Observations.
  std::vector<SimPacket> received();  // host packets in order (the most recent 65536)
  uint64_t receivedCount();
  std::vector<uint8_t> routeValues();
  uint64_t identityQueries();
  uint64_t heartbeatAnswersOk();
  uint64_t heartbeatAnswersBad();
  bool attached();
  void clearRecords();
  // Waits until cond holds (it may call the observers above); false on time-out.
  bool waitFor(const std::function<bool()>& cond, uint32_t timeoutMs);

 private:
  struct Timed {
    uint64_t dueMs;
    Port port;
    std::vector<uint8_t> bytes;
  };
  struct PortState {
    Sink sink;                   // under writeLock
    std::mutex writeLock;        // serialises writes to this port
    aPacket* assembler = nullptr;  // the port's transport thread only
    // Heartbeats of this port, under lock_.
    uint64_t nextHeartbeatMs = 0;
    uint8_t nextHeartbeat = 0;
    std::deque<uint8_t> expectedAnswers;  // of heartbeats sent and not yet answered, oldest first
    PortState();
    ~PortState();
  };
  typedef std::shared_ptr<PortState> PortRef;

  void handlePacket(Port port, const SimPacket& packet);
  PortRef portOf(Port port);
  Port replyPort();
  void emit(Port port, const uint8_t* bytes, size_t length);
  void workerLoop();

  Config config_;
  std::mutex lock_;  // everything below
  std::condition_variable changed_;
  PacketHandler handler_;
  bool silent_ = false;
  uint32_t replyDelayMs_ = 0;
  std::deque<SimPacket> received_;
  uint64_t receivedCount_ = 0;
  std::vector<uint8_t> routeValues_;
  uint64_t identityQueries_ = 0;
  uint64_t heartbeatAnswersOk_ = 0;
  uint64_t heartbeatAnswersBad_ = 0;
  std::deque<Timed> delayed_;
  bool stopping_ = false;
  uint64_t generation_ = 0;  // counts changes, for waitFor
  std::map<Port, PortRef> ports_;
  Port nextPort_ = 1;
  Port activePort_ = 0;  // the port that most recently carried a request
  std::thread worker_;
};
