// A ZeroMQ socket shared by two kinds of thread: one waiting thread that
// receives (it sleeps in poll() on the socket's descriptor together with its
// other descriptors) and any number of threads that send.
//
// ZeroMQ sockets are not thread-safe, so every use of the socket is made
// under one mutex. The catch is that the socket's descriptor is edge-
// triggered: any operation on the socket, a send included, may consume the
// signal that says input has arrived. A sender that finds input waiting
// after its send therefore wakes the waiting thread through an event
// descriptor of its own. This saves the relay thread and the in-process
// socket pairs a one-thread-per-socket design needs: each of those costs
// thread hand-offs and several system calls per message.
#pragma once
#include <poll.h>

#include <cstddef>
#include <string>
#include <vector>

#include "aErr.h"

typedef struct _zsock_t zsock_t;
struct aSharedSocket;

struct aSocketPart {
  const void* data;
  size_t size;
};

// Wraps socket (not taken over: the caller destroys it after the wrapper).
// None when the event descriptor cannot be made.
aSharedSocket* aSharedSocket_Create(zsock_t* socket);
void aSharedSocket_Destroy(aSharedSocket** shared);

// Any thread: sends one message of count parts without blocking.
// aErrBusy when the peer's queue is full, aErrNotFound when a ROUTER has no
// peer of that identity (the first part), aErrIO otherwise.
aErr aSharedSocket_Send(aSharedSocket* shared, const aSocketPart* parts, size_t count);

// Waiting thread: the next message, without blocking (aErrNotReady: none).
// sourceFd, when given, receives the descriptor of the connection the
// message came in on (-1 when unknown), as the socket's monitor names it.
aErr aSharedSocket_Receive(aSharedSocket* shared, std::vector<std::string>* parts, int* sourceFd = nullptr);

// Waiting thread: sleeps up to timeoutMs until the socket may have input,
// another thread called aSharedSocket_Wake, or one of the extra descriptors
// is readable (their revents are filled in). While input may still be
// waiting (no receive has found none since the last wake), it only looks
// at the extra descriptors and returns at once.
void aSharedSocket_Wait(aSharedSocket* shared, struct pollfd* extra, size_t extraCount, int timeoutMs);

// Any thread: ends the waiting thread's current or next wait.
void aSharedSocket_Wake(aSharedSocket* shared);
