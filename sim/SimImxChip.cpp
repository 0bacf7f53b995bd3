/*
 * Simulates an i.MX chip through its boot stages: a boot ROM reached either as a HID device on the
 * emulated USB bus or over a pseudo-terminal, then a recovery loader and firmware served as a USB
 * device. A jump from the ROM, and later drops of the loader link, are posted as events to one
 * worker thread that handles them in order, releasing lock_ around bus and loader calls. Each
 * loader start builds a new Loader; the newest is the current one, and all are kept until stop().
 * stage_ and loaderStarts_ change under lock_ and notify changed_, so callers can wait for a
 * stage.
 */
#include "SimImxChip.h"

#include <chrono>

#include "SimNode.h"
#include "SimPty.h"
#include "SimUsbPort.h"

namespace {

// How long the ROM's answer to a jump stays readable before it leaves the bus.
const uint32_t kJumpAnswerMs = 20;

}  // namespace

// Members are destroyed in reverse order, so the USB port and node go before the device they were
// built on; the destructor first detaches the node and stops USB.
struct SimImxChip::Loader {
  std::unique_ptr<SimDevice> device;
  std::unique_ptr<SimNode> node;
  std::unique_ptr<SimUsbPort> usb;
  ~Loader() {
    if (node) node->detach();
    if (usb) usb->stop();
  }
};

std::vector<uint8_t> SimImxChip::ReportDescriptor() {
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
          // output report 1: a 16-byte command
          0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,
          // output report 2: up to 1024 bytes of data
          0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91, 0x02,
          // input report 3: security state
          0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
          // input report 4: response
          0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
          0xC0};
}

// The device config is forced to start in the loader and over USB whatever the caller passed.
SimImxChip::SimImxChip(const SimImxConfig& config, SimUsbBus& bus) : config_(config), bus_(bus), rom_(config.rom) {
  config_.device.startInLoader = true;
  config_.device.usb = true;
}

SimImxChip::~SimImxChip() { stop(); }

// Calling start twice is harmless. In HID mode with a ROM delay the plug is left to the worker; in
// pty mode the line is opened here and served by its own thread.
bool SimImxChip::start(std::string* error) {
  if (started_) return true;
  if (!bus_.ok()) {
    *error = "the i.MX device needs the emulated USB bus (umockdev's preload library) for its recovery loader";
    return false;
  }
  rom_.setJumpHandler([this](uint32_t) { post(kJump); });
  if (config_.hid) {
    // A ROM that takes its time is plugged in by the worker (below).
    if (!config_.romDelayMs && !plugRom()) {
      *error = "cannot plug the boot ROM's HID device into the emulated USB bus";
      return false;
    }
  } else {
    SimPty pty;
    if (!SimPty_Open(&pty)) {
      *error = "cannot open a pseudo-terminal";
      return false;
    }
    // Without its wake-up the pty loop could never be stopped.
    if (!wakeup_.open()) {
      SimPty_Close(&pty);
      *error = "cannot make a wake-up for the pseudo-terminal";
      return false;
    }
    master_ = pty.master;
    slave_ = pty.slave;
    path_ = pty.path;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = false;
    started_ = true;
    // Queued before the worker starts, so it is the worker's first event.
    if (config_.hid && config_.romDelayMs) events_.push_back(kPlugRom);
  }
  worker_ = std::thread([this] { work(); });
  if (master_ >= 0) ptyThread_ = std::thread([this] { ptyLoop(); });
  return true;
}

void SimImxChip::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) return;
    stopping_ = true;
    started_ = false;
  }
  changed_.notify_all();
  // The worker is joined first: its pauses wake on stopping_, and the wake-up then ends the pty
  // loop.
  worker_.join();
  if (ptyThread_.joinable()) {
    wakeup_.ring();
    ptyThread_.join();
  }
  wakeup_.close();
  SimPty pty;
  pty.master = master_;
  pty.slave = slave_;
  SimPty_Close(&pty);
  slave_ = master_ = -1;
  int hid;
  std::vector<std::unique_ptr<Loader>> loaders;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hid = hidDevice_;
    hidDevice_ = 0;
    // Loaders are taken out under lock_ and destroyed after it is released, since Loader hooks
    // post() events, which take lock_.
    loaders.swap(loaders_);
  }
  if (hid) bus_.unplug(hid);
  loaders.clear();
}

bool SimImxChip::plugRom() {
  SimUsbBus::HidConfig hc;
  hc.product = "Simulated i.MX boot ROM";
  hc.reportDescriptor = ReportDescriptor();
  int id = bus_.plugHid(hc);
  if (!id) return false;
  SimUsbBus& bus = bus_;
  SimSdpRom& rom = rom_;
  // The handler captures the bus and ROM by reference, not the chip; each report is answered on
  // the same HID device it came in on.
  bus_.setReportHandler(id, [&bus, &rom](int device, const uint8_t* report, size_t length) {
    rom.hidReport(report, length, [&bus, device](const std::vector<uint8_t>& r) {
      bus.sendReport(device, r.data(), r.size());
    });
  });
  std::lock_guard<std::mutex> guard(lock_);
  hidDevice_ = id;
  stage_ = kRom;
  changed_.notify_all();
  return true;
}

void SimImxChip::post(Event event) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(event);
  changed_.notify_all();
}

// Event kinds are kJump, kPlugRom, and a drop in the final branch. pause releases lock_ while
// waiting, and each event returns from the loop as soon as stopping_ is set.
void SimImxChip::work() {
  std::unique_lock<std::mutex> guard(lock_);
  // Waits a while unless the chip stops meanwhile; false when it stops.
  auto pause = [&](uint32_t ms) {
    return !changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return stopping_; });
  };
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || !events_.empty(); });
    if (stopping_) return;
    Event event = events_.front();
    events_.pop_front();
    if (event == kJump) {
      if (!pause(kJumpAnswerMs)) return;
      int hid = hidDevice_;
      hidDevice_ = 0;
      // Stage and device id change before the unplug, so a concurrent stage() already reports the
      // loader while the ROM leaves the bus.
      stage_ = kLoader;  // the ROM no longer answers
      guard.unlock();
      if (hid) bus_.unplug(hid);
      guard.lock();
      if (!pause(config_.device.downMs)) return;
      guard.unlock();
      startLoader();
      guard.lock();
    } else if (event == kPlugRom) {
      if (!pause(config_.romDelayMs)) return;
      guard.unlock();
      plugRom();
      guard.lock();
    } else {
      guard.unlock();
      loaderDropped();
      guard.lock();
    }
  }
}

// Builds a new device, node and USB port from the chip's module config and appends them as the
// newest loader.
void SimImxChip::startLoader() {
  std::unique_ptr<Loader> l(new Loader);
  const SimModule::Config& m = config_.device;
  SimDevice::Config dc;
  dc.serialNumber = m.serialNumber;
  dc.address = m.address;
  dc.model = m.model;
  l->device.reset(new SimDevice(dc));
  l->node.reset(new SimNode(m));
  l->usb.reset(new SimUsbPort(*l->device, bus_));
  SimNode::Hooks hooks;
  // Both hooks only post kDrop, so drops are handled on the worker thread, not on the thread that
  // triggered them.
  hooks.dropLink = [this] { post(kDrop); };
  hooks.reenumerate = [this](uint32_t, uint32_t) { post(kDrop); };
  l->node->attach(*l->device, hooks);
  // A loader that does not know its serial number presents the fixed substitute value instead.
  l->usb->start(m.loaderKnowsSerial ? m.serialNumber : 0xDEADDEAD);
  std::lock_guard<std::mutex> guard(lock_);
  loaders_.push_back(std::move(l));
  ++loaderStarts_;
  stage_ = kLoader;
  changed_.notify_all();
}

// Uses only the newest loader. The USB port stops first; the module's state is then read under the
// node's own lock.
void SimImxChip::loaderDropped() {
  Loader* l;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (loaders_.empty()) return;
    l = loaders_.back().get();
  }
  l->usb->stop();
  const SimModule::Config& m = config_.device;
  bool runs, inLoader;
  {
    SimModule* module = l->node->module(m.address);
    std::lock_guard<std::mutex> guard(l->node->lock());
    runs = module->firmwareRuns();
    inLoader = module->upgrade().state() == SimUpgrade::kLoader;
  }
  std::unique_lock<std::mutex> guard(lock_);
  // If firmware runs or the module's upgrade is still in the loader state, the same USB port comes
  // back after downMs with the right stage; firmware always shows its real serial number.
  if (runs || inLoader) {
    // Firmware restarting, or the loader enumerating again: back as itself.
    stage_ = runs ? kFirmware : kLoader;
    if (changed_.wait_for(guard, std::chrono::milliseconds(m.downMs), [&] { return stopping_; })) return;
    guard.unlock();
    l->usb->start(runs || m.loaderKnowsSerial ? m.serialNumber : 0xDEADDEAD);
    guard.lock();
    changed_.notify_all();
    return;
  }
  // No firmware to start: the boot ROM runs again, with empty RAM.
  guard.unlock();
  // Otherwise the chip falls back to its ROM: the node detaches, the ROM resets, and the ROM is
  // replugged at once, after a delay, or, on the pty, only the stage changes.
  l->node->detach();
  rom_.reset();
  if (config_.hid && config_.romDelayMs) {
    post(kPlugRom);
  } else if (config_.hid) {
    plugRom();
  } else {
    guard.lock();
    stage_ = kRom;
    changed_.notify_all();
  }
}

// Reads with a 200 ms timeout, so a read of 0 is a timeout and the loop rechecks stopping_. A
// negative result, from the wake-up or an error, ends the loop.
void SimImxChip::ptyLoop() {
  uint8_t buffer[4096];
  for (;;) {
    ssize_t n = SimPty_Read(master_, wakeup_, buffer, sizeof buffer, 200);
    if (n < 0) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
    }
    if (n == 0) continue;
    // Bytes arriving while the loader or firmware runs are discarded, not kept for the ROM.
    if (stage() != kRom) continue;  // the loader does not listen on the line
    int fd = master_;
    rom_.serialBytes(buffer, size_t(n),
                     [fd](const std::vector<uint8_t>& out) { SimPty_Write(fd, out.data(), out.size()); });
  }
}

SimImxChip::Stage SimImxChip::stage() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stage_;
}

unsigned SimImxChip::loaderStarts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return loaderStarts_;
}

// Reports the newest loader's module version, build and name; false while the ROM runs or before
// any loader started.
bool SimImxChip::running(uint32_t* version, uint32_t* build, std::string* name) const {
  Loader* l;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stage_ == kRom || loaders_.empty()) return false;
    l = loaders_.back().get();
  }
  SimModule* module = l->node->module(config_.device.address);
  std::lock_guard<std::mutex> guard(l->node->lock());
  *version = module->version();
  *build = module->build();
  *name = module->name();
  return true;
}

// True once stage_ equals the requested stage, false if it does not within timeoutMs.
bool SimImxChip::waitForStage(Stage stage, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return stage_ == stage; });
}
