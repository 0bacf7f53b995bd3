// Byte streams: the pipe under every link. A stream carries callbacks (get one
// byte, put one byte, write a block, delete, and optionally wait for input)
// and the transport's record, plus a push-back buffer through which a reader
// hands back bytes it cannot use yet. Each transport is just a constructor.
#pragma once
#include "aExport.h"
#include <stddef.h>
#include <stdint.h>
#include "aErr.h"

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

#define aSTREAMCHECK 0x4321
#define aSTREAMBUFCHUNK 512

// Delivers one byte: aErrNotReady when none is available now, aErrEOF at the end.
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* ref);
typedef aErr (*aStreamPutProc)(const uint8_t* byte, void* ref);
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t length, void* ref);
typedef aErr (*aStreamDeleteProc)(void* ref);
// Waits up to timeoutMs for input: aErrNone as soon as a get may deliver a byte
// (or report an error), aErrNotReady when the time passed with nothing.
typedef aErr (*aStreamWaitProc)(uint32_t timeoutMs, void* ref);
// True when the other end has closed the connection: nothing more will arrive
// on it, though the get keeps answering aErrNotReady.
typedef bool (*aStreamPeerClosedProc)(void* ref);

typedef struct aStream aStream;

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* ref);
// Installs the transport's wait procedure (none: the stream's get answers by itself).
aErr aStream_SetWaitProc(aStream* stream, aStreamWaitProc waitProc);
// Installs the transport's peer-closed query (none: the peer never closes).
aErr aStream_SetPeerClosedProc(aStream* stream, aStreamPeerClosedProc peerClosedProc);
// Lets a reader that was told aErrNotReady tell a quiet peer from one that
// has gone: true only when no byte is held back and the transport reports the
// peer closed (a TCP stream connects again at its next write).
bool aStream_PeerClosed(aStream* stream);
// Lets a reader that was told aErrNotReady sleep until input arrives instead
// of polling: aErrNone at once when the stream already holds bytes or has no
// way to wait, else the transport's answer (aErrNotReady on time-out).
aErr aStream_WaitForInput(aStream* stream, uint32_t timeoutMs);
// Hands bytes back: they are delivered, in this order, before anything else.
aErr aStream_PushBack(aStream* stream, const uint8_t* data, size_t length);

// Exactly length bytes or none (aErrNotReady keeps what was read for later);
// aErrEOF delivers the bytes before the end.
aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t length);
aErr aStream_Write(aStream* stream, const uint8_t* data, size_t length);
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* outLength, size_t bufferSize,
                        const uint8_t* separator, size_t separatorLength);
aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t length, const uint8_t* separator,
                         size_t separatorLength);
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t bufferSize);
aErr aStream_WriteCString(aStream* stream, const char* text);
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t bufferSize, const char* separator);
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* separator);
// Copies bytes from one stream to the other until the source ends.
aErr aStream_Flush(aStream* from, aStream* to);
aErr aStream_Destroy(aStream** stream);

// Constructors: each stores the new stream in its last argument on success.
aErr aStream_CreateFileInput(const char* path, aStream** out);
aErr aStream_CreateFileOutput(const char* path, aStream** out);
// A connected TCP stream. ipAddress in network byte order, port in host
// order. The connect (also each reconnect inside get and write) gives up after
// aSOCKET_CONNECT_TIMEOUT_MS. A failure names its cause: aErrConnection
// (refused), aErrTimeout (no answer), aErrNotFound (no route to the address),
// aErrBusy (no local address free), aErrCancel (after
// aStream_CancelSocketConnects), aErrIO (anything else); aErrParam for a null out,
// aErrResource for lack of memory.
#define aSOCKET_CONNECT_TIMEOUT_MS 5000
aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStream** out);
// For a process that is stopping: every socket connect under way gives up
// within a few tens of milliseconds with aErrCancel, and every later one at
// once. Safe to call from a signal handler. The object layer's connects
// (Link::connect) look at it too and give up with aErrCancel.
void aStream_CancelSocketConnects(void);
// True once aStream_CancelSocketConnects was called.
bool aStream_SocketConnectsCancelled(void);
// baudIndex 0..7 = 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400.
// dataBits 0 = 8 bits, 1 = 7 bits; stopBits 0 = one, 1 = two; parity = even.
aErr aStream_CreateSerial(const char* portName, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStream** out);
// The same port, carrying whole packets in COBS frames with a CRC-8.
aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t baudIndex, bool parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** out);
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** out);
// A client of the link server at ipAddress (network byte order) and port:
// each write goes to the server as one message; reads deliver the bytes of
// the server's messages (replies and stream batches) in order. Creation does
// not wait for the server: ZeroMQ connects in the background. The stream
// reports the peer closed while the connection to the server is down.
aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** out);

aAPI_END
#ifdef __cplusplus
}
#endif
