// The network interface that CZMQ's beacons use is one setting for the whole
// process. A beacon search and a link server setting up its beacon each change
// it for a moment; this lock makes them take turns and put the previous value
// back before the next one runs.
#pragma once

// A value is acceptable when it is a dotted IPv4 address, "" or "*". Each
// set refuses an unacceptable value (false, nothing locked); otherwise it takes
// the lock (the backup variant first saves the current value) and sets it.
bool zBeaconInterface_setAndLock(const char* value);
bool zBeaconInterface_backupSetAndLock(const char* value);
void zBeaconInterface_unlock();
// Sets the saved value back and releases the lock.
void zBeaconInterface_restoreAndUnlock();
const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();
