// The process's ZeroMQ set-up, shared by everything in the library that
// opens ZeroMQ sockets: the client stream, the link server and beacon
// discovery. CZMQ is started once, with SIGINT and SIGTERM left to the
// program, and one exit hook runs before CZMQ closes every socket at exit.
#pragma once

// Sets up the ZeroMQ context once per process; later calls do nothing.
void aZmqContext_Init();

// What runs at process exit before CZMQ closes the sockets under threads
// still open (CZMQ would abort the process when such a thread then fails on
// its socket). One hook; a later call replaces it. The link table sets it to
// stop its shared links.
typedef void (*aZmqExitHook)();
void aZmqContext_SetExitHook(aZmqExitHook hook);
