// What the link server layer, which sits above the link table, sees of it.
// A device link's entry holds the server that shares it, and the table stops
// that server when the link goes, through the one function the server layer
// hands it: the table never calls into the server otherwise. Not for users
// of the library.
#pragma once
#include <cstdint>

#include "aErr.h"
#include "aLinkSpec.h"

struct aServer;

// How the table stops a server it holds. The server layer sets it before it
// hands the table a server (aServer_Create does).
typedef aErr (*aLinkServerCloser)(aServer** server);
void aLinkTable_SetServerCloser(aLinkServerCloser closer);

// Type and serial number (ident0) of the link's table entry; false when none.
bool aLinkTable_GetIdentity(uint32_t id, linkType* type, uint32_t* serialNumber);
// Gives the device link's entry its server; false when the entry is gone or
// already has one. From then on the table stops the server with the link.
bool aLinkTable_AttachServer(uint32_t deviceId, aServer* server);
// Takes the server back from the entry; false when the entry no longer holds
// it (the link went, and the server with it).
bool aLinkTable_DetachServer(uint32_t deviceId, aServer* server);
// The client link clientId holds the device link's use: the last
// aLink_Destroy of the client destroys deviceId once too.
void aLinkTable_SetServedDevice(uint32_t clientId, uint32_t deviceId);
// The link server sharing the link, or null.
aServer* aLinkTable_GetServer(uint32_t id);
