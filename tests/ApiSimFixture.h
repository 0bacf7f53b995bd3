// A simulated device served on TCP loopback and a Module of the object layer
// connected to it through the real link engine. The device either runs a
// full simulated node (entities, slots, factory data, streams, I2C bus) or a
// scripted handler of the test's own, for replies no well-behaved module
// sends.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Module.h"
#include "SimLinkFixture.h"
#include "SimNode.h"

class ApiSim {
 public:
  typedef std::vector<uint8_t> Bytes;
  // Answers one host packet: the replies' data, each sent from the device's address.
  typedef std::function<std::vector<Bytes>(const SimPacket& request)> Script;

  static SimModule::Config DefaultModule();

  ApiSim();
  ~ApiSim();

  // Serves a simulated node (with bus modules) and connects the module.
  bool start(const SimModule::Config& link, const std::vector<SimModule::Config>& bus, std::string* why);
  bool start(std::string* why) { return start(DefaultModule(), {}, why); }
  // Serves a device whose only answers are the script's.
  bool startScripted(Script script, std::string* why);

  // Host packets the device received after the mark (a count from received()).
  std::vector<SimPacket> sentSince(size_t mark);
  size_t mark() { return sim->device.received().size(); }
  linkSpec spec() const;

  std::unique_ptr<SimLink> sim;
  std::unique_ptr<SimNode> node;
  std::unique_ptr<Torvelin::Vantorium::Module> module;
};

// The networking configuration the updater uses: no sharing, no fallback.
Torvelin::Vantorium::aEtherConfig DirectConfig();
