// Byte streams: the pipe under every link. A stream carries callbacks (get one
// byte, put one byte, write a block, delete, and optionally wait for input)
// and the transport's record, plus a push-back buffer through which a reader
// hands back bytes it cannot use yet. Each transport is just a constructor.
//
// Threads: a stream is read by one thread at a time and written by one
// thread at a time (the reader and the writer may be two threads, as in the
// link engine); creating, configuring and destroying it happen while no
// other thread uses it. The stream belongs to whoever made it until it is
// handed to a link (aLink_Create, aLink_Init), which destroys it.
//
// Blocking: the reads never wait for input. With no byte there, the
// library's transports answer aErrNotReady at once, except that a USB read
// lasts up to 1 s when the device has nothing to send; aStream_WaitForInput
// is the call that waits. A write returns when the transport has taken the
// bytes: a USB transfer gives up after 50 ms, a TCP stream whose peer went
// away connects again first (up to aSOCKET_CONNECT_TIMEOUT_MS).
//
// An invalid stream (null, or not made by aStream_Create or a constructor
// below) is aErrParam in every call that returns a code; a read from a
// stream without a get procedure, or a write to one without put or write
// procedure, is aErrMode. The transport's own codes pass through as they
// are: aErrNotReady (nothing now), aErrEOF (the end of a file),
// aErrConnection, aErrIO and the others the constructors list.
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

// A stream on the caller's procedures (any of them may be null); ref is
// handed to each and deleteProc is called once, from aStream_Destroy. The
// stream belongs to the caller (aStream_Destroy). Null when memory runs out.
aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* ref);
// Installs the transport's wait procedure (none: the stream's get answers by
// itself). aErrParam for an invalid stream.
aErr aStream_SetWaitProc(aStream* stream, aStreamWaitProc waitProc);
// Installs the transport's peer-closed query (none: the peer never closes).
// aErrParam for an invalid stream.
aErr aStream_SetPeerClosedProc(aStream* stream, aStreamPeerClosedProc peerClosedProc);
// Lets a reader that was told aErrNotReady tell a quiet peer from one that
// has gone: true only when no byte is held back and the transport reports the
// peer closed (a TCP stream connects again at its next write).
bool aStream_PeerClosed(aStream* stream);
// Lets a reader that was told aErrNotReady sleep until input arrives instead
// of polling: blocks up to timeoutMs (milliseconds). aErrNone at once when
// the stream already holds bytes or has no way to wait, else the
// transport's answer (aErrNotReady on time-out). aErrParam, aErrMode.
aErr aStream_WaitForInput(aStream* stream, uint32_t timeoutMs);
// Hands bytes back: they are delivered, in this order, before anything
// else. aErrParam for an invalid stream or null data with a length;
// aErrResource when the push-back buffer cannot grow.
aErr aStream_PushBack(aStream* stream, const uint8_t* data, size_t length);

// Exactly length bytes or none (aErrNotReady keeps what was read for later);
// aErrEOF delivers the bytes before the end. aErrParam for a null buffer,
// aErrMode, or the transport's code.
aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t length);
// All length bytes, in one transport write when there is a write procedure.
// aErrParam for null data, aErrMode, or the transport's code (the first
// byte that failed ends the write).
aErr aStream_Write(aStream* stream, const uint8_t* data, size_t length);
// One record: the bytes up to the separator (which is consumed, not
// stored), or bufferSize bytes when no separator comes first (the record
// is then complete; what follows is the next one). *outLength (optional)
// receives the count. aErrNotReady hands the partial record back for the
// next call; aErrEOF only when not one byte came before the end. aErrParam
// for a null buffer or separator, a bufferSize or separatorLength of 0;
// aErrMode; aErrResource when memory runs out.
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* outLength, size_t bufferSize,
                        const uint8_t* separator, size_t separatorLength);
// The data and then the separator. aErrParam for null data or separator or
// a separatorLength of 0; aErrMode; the transport's code.
aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t length, const uint8_t* separator,
                         size_t separatorLength);
// A record ended by a NUL byte, at most bufferSize - 1 characters (a longer
// text comes in pieces), always NUL-terminated (empty on failure).
// aErrParam for a null buffer or a bufferSize below 2; else as
// aStream_ReadRecord.
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t bufferSize);
// The characters and their NUL byte. aErrParam for null text; else as aStream_Write.
aErr aStream_WriteCString(aStream* stream, const char* text);
// A record ended by the characters of separator (not its NUL), at most
// bufferSize - 1 characters, NUL-terminated (empty on failure). aErrParam
// for a null buffer, a null or empty separator, a bufferSize below 2; else
// as aStream_ReadRecord.
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t bufferSize, const char* separator);
// The characters of text, then the separator with its NUL byte. aErrParam
// for null text or separator; else as aStream_Write.
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* separator);
// Copies bytes from one stream to the other until the source ends (aErrEOF,
// which is success here); blocks as long as the copying lasts. aErrParam
// for an invalid stream, aErrMode, or the first other code either stream
// gives (aErrNotReady included: the source had nothing now).
aErr aStream_Flush(aStream* from, aStream* to);
// Calls the delete procedure (its code is the result), frees the stream and
// sets *stream to null, also when it was invalid (aErrParam then). A TCP or
// USB stream closes its connection here.
aErr aStream_Destroy(aStream** stream);

// Constructors: each stores the new stream in its last argument on success
// (it belongs to the caller) and leaves it null on failure; a null out is
// aErrParam. None of them sends anything to a device.

// A file read byte by byte (aErrEOF at its end), or written. aErrParam for
// a null path; aErrResource when the file cannot be opened.
aErr aStream_CreateFileInput(const char* path, aStream** out);
aErr aStream_CreateFileOutput(const char* path, aStream** out);
// A connected TCP stream. ipAddress in network byte order, port in host
// order. Blocks while connecting: the connect (also each reconnect inside
// get and write) gives up after aSOCKET_CONNECT_TIMEOUT_MS (milliseconds).
// A failure names its cause: aErrConnection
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
// A serial port (portName such as "/dev/ttyUSB0"), opened for this program
// alone while the stream lives. baudIndex 0..7 = 2400, 4800, 9600, 19200,
// 38400, 57600, 115200, 230400. dataBits 0 = 8 bits, 1 = 7 bits; stopBits
// 0 = one, 1 = two; parity = even. Does not block. aErrParam for a null
// port name or dataBits or stopBits above 1; aErrNotFound (no such port),
// aErrPermission, aErrBusy (another program holds it), aErrIO (it is no
// serial line), aErrResource (no memory).
aErr aStream_CreateSerial(const char* portName, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStream** out);
// The same port, carrying whole packets in COBS frames with a CRC-8. The
// same codes, and aErrMemory when the frame buffers cannot be made.
aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t baudIndex, bool parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** out);
// The family's USB device with this serial number, its interface claimed
// for this program. Blocks while the bus is enumerated (well under a
// second). aErrParam for serial number 0; aErrNotFound when no such device
// is attached; aErrBusy when another program holds it; aErrPermission when
// this user may not open it; aErrIO when the bus cannot be listed;
// aErrResource or aErrUnknown when USB cannot be used at all.
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** out);
// A client of the link server at ipAddress (network byte order) and port:
// each write goes to the server as one message; reads deliver the bytes of
// the server's messages (replies and stream batches) in order. Creation does
// not wait for the server: ZeroMQ connects in the background. The stream
// reports the peer closed while the connection to the server is down.
// aErrConnection when the address cannot be connected to at all;
// aErrMemory or aErrResource when the client cannot be set up.
aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** out);

aAPI_END
#ifdef __cplusplus
}
#endif
