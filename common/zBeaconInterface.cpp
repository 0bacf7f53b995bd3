/*
 * Serializes changes to czmq's process-wide beacon interface setting behind one mutex. Each
 * function ending in AndLock takes the lock and leaves it held for the caller, who must release it
 * with zBeaconInterface_unlock or zBeaconInterface_restoreAndUnlock. The backup variant first
 * saves the current interface for that restore.
 */
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>

namespace {

std::mutex& sInterfaceLock() {
  static std::mutex* lock = new std::mutex();  // never destroyed: beacons may run during exit
  return *lock;
}

// Room for 100 characters, as the setting allows no longer value here.
char sBackupInterface[101];

bool sAcceptable(const char* value) {
  if (!value) return false;
  if (!*value || strcmp(value, "*") == 0) return true;
  in_addr address;
  return inet_pton(AF_INET, value, &address) == 1;
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* value) {
  // A refused value returns false without locking, so the caller must not unlock.
  if (!sAcceptable(value)) return false;
  sInterfaceLock().lock();
  zsys_set_interface(value);
  return true;
}

bool zBeaconInterface_backupSetAndLock(const char* value) {
  if (!sAcceptable(value)) return false;
  sInterfaceLock().lock();
  const char* current = zsys_interface();
  // Longer interface names are cut to 100 characters.
  snprintf(sBackupInterface, sizeof sBackupInterface, "%s", current ? current : "");
  zsys_set_interface(value);
  return true;
}

void zBeaconInterface_unlock() { sInterfaceLock().unlock(); }

void zBeaconInterface_restoreAndUnlock() {
  zsys_set_interface(sBackupInterface);
  sInterfaceLock().unlock();
}

const char* zBeaconInterface_get() { return zsys_interface(); }

const char* zBeaconInterface_getAndLock() {
  sInterfaceLock().lock();
  return zsys_interface();
}

const char* zBeaconInterface_getBackup() { return sBackupInterface; }

const char* zBeaconInterface_getBackupAndLock() {
  sInterfaceLock().lock();
  return sBackupInterface;
}
