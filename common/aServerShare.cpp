// Sharing a direct link: aLink_CreateServer puts a link server on a device
// link of the table, starts it, makes the caller's own client link to it and
// asks the device through that client for its module address and model, which
// the server needs before it answers discovery. The table holds the server
// from then on and stops it with the device link.
#include <cstdint>

#include "aLink.h"
#include "aLinkTable.h"
#include "aLinkTableHooks.h"
#include "aServer.h"
#include "aTime.h"
#include "aTrace.h"

namespace {

// The server's first client asks it for the device's address and model. It
// waits longer than the server waits for the device: a client that gave up
// first would take the late answer for its next query's, and every retry
// after it would be one answer behind.
const uint64_t kQueryTimeoutMs = aSERVER_REPLY_WAIT_MS + 500;

aErr sConfigureServerDetails(uint32_t clientId, aServer* server) {
  uint8_t address = 0;
  aErr err = _aLink_GetModuleAddress(clientId, &address);
  aServer_SetModuleAddress(server, address);
  uint8_t model = 0;
  if (err == aErrNone) err = _aLink_GetModel(clientId, address, &model);
  if (err == aErrNone) aServer_SetModel(server, model);
  if (err != aErrNone) {
    aTrace(kTraceLink, "_getDeviceInfo: Flush FIFO\n");
    aServer_FlushFIFO(server);
  }
  return err;
}

// Sends query (and frees it) and waits for the link's next packet.
aErr sQuery(uint32_t id, aPacket* query, aPacket** reply) {
  if (!query) return aErrMemory;
  aErr err = aLink_PutPacket(id, query);
  aPacket_Destroy(&query);
  if (err != aErrNone) return err;
  *reply = aLink_AwaitPacket(id, kQueryTimeoutMs);
  return *reply ? aErrNone : aErrTimeout;
}

}  // namespace

uint32_t aLink_CreateServer(uint32_t deviceId, uint16_t* port, uint32_t* address, bool localOnly) {
  if (!deviceId || !port || !address) return 0;
  aServer* server = aServer_Create(deviceId, *address, localOnly);
  if (!server) {
    aTrace(kTraceLink, "FAIL: no server for link %08X\n", deviceId);
    aTrace(kTraceServer, "Failed to create server\n");
    return 0;
  }
  if (!aLinkTable_AttachServer(deviceId, server)) {
    aServer_Destroy(&server);
    aTrace(kTraceLink, "FAIL: link %08X is gone or already served\n", deviceId);
    aTrace(kTraceServer, "Failed to create server\n");
    return 0;
  }
  uint32_t clientId = 0;
  uint16_t serverPort = 0;
  uint32_t serverAddress = 0;
  bool ok = aServer_Start(server) == aErrNone && aServer_GetPort(server, &serverPort) == aErrNone &&
            aServer_GetInterface(server, &serverAddress) == aErrNone;
  if (!ok) aTrace(kTraceLink, "FAIL: server start\n");
  if (ok) {
    *port = serverPort;
    clientId = aLink_CreateClient(serverAddress, serverPort, 0);
    if (!clientId) aTrace(kTraceLink, "FAIL: client link\n");
  }
  ok = false;
  for (int i = 0; clientId && i < 5 && !ok; ++i) {
    if (i) aTime_MSSleep(10);
    ok = sConfigureServerDetails(clientId, server) == aErrNone;
  }
  if (ok) {
    // The client link holds the device link's use from now on: destroying
    // the client's last user destroys the device link, and the server with it.
    aLinkTable_SetServedDevice(clientId, deviceId);
    *address = serverAddress;
    return clientId;
  }
  aTrace(kTraceLink, "FAIL: server details\n");
  aTrace(kTraceServer, "Failed to create server\n");
  if (clientId) aLink_Destroy(&clientId);
  // The server is the device entry's: take it back and stop it.
  if (aLinkTable_DetachServer(deviceId, server)) aServer_Destroy(&server);
  return 0;
}

aErr _aLink_GetModuleAddress(uint32_t id, uint8_t* address) {
  if (!address) return aErrParam;
  aPacket* query = aPacket_Create();
  if (query) {
    query->address = cmdMAGIC;
    query->curSize = 2;
  }
  aPacket* reply = nullptr;
  aErr err = sQuery(id, query, &reply);
  if (err != aErrNone) return err;
  err = aErrIO;
  if (reply->dataSize == 0 && reply->address != 0) {
    *address = reply->address;
    err = aErrNone;
  }
  aPacket_Destroy(&reply);
  return err;
}

aErr _aLink_GetModel(uint32_t id, uint8_t address, uint8_t* model) {
  if (!model) return aErrParam;
  // System command, get option 8, request flag with index 0.
  const uint8_t request[3] = {3, 0x48, 0x20};
  aPacket* reply = nullptr;
  aErr err = sQuery(id, aPacket_CreateWithData(address, 3, request), &reply);
  if (err != aErrNone) return err;
  err = aErrIO;
  if (reply->address == address && reply->dataSize == 4 && reply->data[0] == 3) {
    *model = reply->data[3];
    err = aErrNone;
  }
  aPacket_Destroy(&reply);
  return err;
}
