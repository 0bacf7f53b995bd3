/*
 * Gives tests a way into link records. The id queries pass straight to the link table's hooks. The
 * field readers load a record's atomics and answer 0, kLinkStateInvalid or false for a null
 * record. The detached pair builds a record outside any table and later releases and frees it.
 */
#include "aLinkTestSeam.h"

#include <new>

#include "aLinkRecord.h"
#include "aLinkTableHooks.h"

aLinkRef aLinkTestSeam_GetLink(uint32_t id) { return aLink_Lookup(id); }

bool aLinkTestSeam_HasEntry(uint32_t id) { return aLinkTable_GetIdentity(id, nullptr, nullptr); }

aServer* aLinkTestSeam_GetServer(uint32_t id) { return aLinkTable_GetServer(id); }

uint64_t aLinkTestSeam_ReceiveFifo(const aLinkRecord* link) { return link ? link->receiveFifo.load() : 0; }

uint64_t aLinkTestSeam_SendFifo(const aLinkRecord* link) { return link ? link->sendFifo.load() : 0; }

uint32_t aLinkTestSeam_Status(const aLinkRecord* link) { return link ? link->status.load() : kLinkStateInvalid; }

bool aLinkTestSeam_IsPooled(const aLinkRecord* link) { return link && link->pooled; }

aLinkRecord* aLinkTestSeam_CreateDetached(aStream* stream) {
  aLinkRecord* link = new (std::nothrow) aLinkRecord();
  // On allocation failure the stream is destroyed here, because the caller has already handed it
  // over.
  if (!link) {
    aStream_Destroy(&stream);
    return nullptr;
  }
  link->filterMutex = aMutex_Create("detached link filter");
  link->receiveFifo = aPacketFifo_Create();
  link->sendFifo = aPacketFifo_Create();
  link->receivePacket = aPacket_Create();
  link->stream = stream;
  // Every part is checked only after all were attempted, so one DestroyDetached call releases
  // whatever was made. The check and running flag are set only afterwards, so a failed record is
  // freed without ever being marked valid.
  if (!link->filterMutex || !link->receiveFifo || !link->sendFifo || !link->receivePacket || !link->stream) {
    aLinkTestSeam_DestroyDetached(&link);
    return nullptr;
  }
  link->check = aLINK_CHECK;
  link->running = true;
  return link;
}

void aLinkTestSeam_SetStatus(aLinkRecord* link, uint32_t status) { link->status = status; }

void aLinkTestSeam_SetRunning(aLinkRecord* link, bool running) { link->running = running; }

void aLinkTestSeam_RunReceive(aLinkRecord* link) { sInPipeProcess(link); }

aErr aLinkTestSeam_DestroyDetached(aLinkRecord** link) {
  if (!link || !*link) return aErrParam;
  (*link)->running = false;
  aErr err = aLink_ReleaseRecord(*link);
  delete *link;
  *link = nullptr;
  return err;
}
