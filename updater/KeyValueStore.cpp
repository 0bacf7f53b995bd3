#include "KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <algorithm>

#include "AtomicFile.h"
#include "Log.h"
#include "aFile.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

// The reader's line buffer; a longer line is no entry.
static const size_t kLineBufferSize = 2048;
// Lines too long to be entries are kept for the next save up to this many
// bytes in all; a file with more is read but never saved over.
static const size_t kMaxKeptBytes = 1 << 20;

static bool _is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

KeyValueStore::KeyValueStore(const char* name) {
  if (name) Load(name);
}

std::string KeyValueStore::TimeStamp() {
  time_t now = time(nullptr);
  char buf[64];
  if (!ctime_r(&now, buf)) return std::string();
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool KeyValueStore::IsStorable(const std::string& key, const std::string& value) {
  if (key.empty() || key[0] == '#') return false;
  if (_is_space(key.front()) || _is_space(key.back())) return false;
  if (key.find_first_of("=\n") != std::string::npos) return false;
  if (value.find('\n') != std::string::npos) return false;
  if (!value.empty() && (_is_space(value.front()) || _is_space(value.back()))) return false;
  // key, '=', value and the line feed must fit the reader's buffer.
  return key.size() + value.size() + 2 < kLineBufferSize;
}

const char* KeyValueStore::operator[](const char* key) const {
  if (!key) return nullptr;
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : it->second.c_str();
}

const char* KeyValueStore::valueFor(const char* key) {
  if (!key) return nullptr;
  const std::string& v = entries[key];
  return v.empty() ? nullptr : v.c_str();
}

int KeyValueStore::GetInt(const char* key, int def) {
  const char* v = valueFor(key);
  return v ? atoi(v) : def;
}

unsigned KeyValueStore::GetHex(const char* key, unsigned def) {
  const char* v = valueFor(key);
  return v ? static_cast<unsigned>(strtoll(v, nullptr, 16)) : def;
}

bool KeyValueStore::GetBOOL(const char* key, bool def) {
  const char* v = valueFor(key);
  return v ? atoi(v) != 0 : def;
}

double KeyValueStore::GetDouble(const char* key, double def) {
  const char* v = valueFor(key);
  return v ? atof(v) : def;
}

std::string KeyValueStore::GetString(const char* key, const char* def) const {
  const char* v = (*this)[key];
  if (v) return v;
  return def ? def : "";
}

bool KeyValueStore::store(const char* key, const std::string& value) {
  if (!key || !IsStorable(key, value)) {
    Log::log(DEBUG_Attributes, "Attibutes: refusing entry [%s] that would not read back as written\n",
             key ? key : "(null)");
    return false;
  }
  std::string& slot = entries[key];
  if (slot != value) changed = true;
  slot = value;
  return true;
}

bool KeyValueStore::Add(const char* key, int value) { return store(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) {
  char buf[512];
  snprintf(buf, sizeof buf, "%f", value);
  return store(key, buf);
}

bool KeyValueStore::Add(const char* key, const char* value) { return store(key, value ? value : ""); }

bool KeyValueStore::Add(const char* key, std::string& value) { return store(key, value); }

bool KeyValueStore::AddHex(const char* key, unsigned value) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", value);
  return store(key, buf);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  if (&other == this) return true;
  for (const auto& e : other.entries) entries[e.first] = e.second;
  if (!other.entries.empty()) changed = true;
  return true;
}

bool KeyValueStore::Clear() {
  entries.clear();
  changed = true;
  return true;
}

// Reads the rest of a line whose start did not fit the line buffer, adding
// at most room bytes of it to line. False at a read error.
static bool _read_rest_of_line(aFile* file, std::string& line, size_t room) {
  char chunk[kLineBufferSize];
  size_t length = 0;
  for (;;) {
    aErr err = aFile_ReadLine(file, chunk, sizeof chunk, &length);
    if (err == aErrEOF) return true;
    if (err != aErrNone && err != aErrOverrun) return false;
    if (line.size() < room) line.append(chunk, std::min(length, room - line.size()));
    if (err == aErrNone) return true;  // the line feed has been read
  }
}

static std::string _without_line_feed(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

void KeyValueStore::Load(const char* name) {
  if (!name || !*name) return;
  loadError.clear();
  keptLines.clear();
  unreadFile = name;
  aFile* file = aFile_Open(name, aFileModeReadOnly);
  if (!file) {
    int e = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", name, e);
    fileName = name;
    if (e != ENOENT && e != ENOTDIR) {
      // The file is there but cannot be read: never replace it with one
      // that holds only time stamps.
      loadError = std::string("cannot read ") + name + ": " + strerror(e);
      return;
    }
    std::string stamp = TimeStamp();
    Add(KEY_CREATED_TIME, stamp.c_str());
    // One time stamp for both keys, so a new file says it was created and
    // last changed at the same moment.
    saveWithTime(name, stamp);
    changed = false;
    return;
  }
  fileName = name;
  changed = false;

  char line[kLineBufferSize];
  size_t length = 0;
  size_t keptBytes = 0;
  unsigned lineNumber = 0;
  for (;;) {
    aErr err = aFile_ReadLine(file, line, sizeof line, &length);
    if (err == aErrEOF) break;
    lineNumber++;
    if (err == aErrOverrun) {
      // Too long to be an entry of this file: skipped, but kept for the
      // next save, so that saving never drops what the file held.
      std::string whole(line, length);
      size_t room = kMaxKeptBytes > keptBytes ? kMaxKeptBytes - keptBytes : 0;
      if (!_read_rest_of_line(file, whole, room)) {
        err = aErrIO;
      } else if (whole.size() >= room) {
        Log::log(DEBUG_Attributes, "Attibutes: line %u of '%s' is too long to keep\n", lineNumber, name);
        if (loadError.empty())
          loadError = "line " + std::to_string(lineNumber) + " of " + name + " is too long to keep";
        continue;
      } else {
        Log::log(DEBUG_Attributes, "Attibutes: skipping line %u of '%s' (%zu characters), too long for an entry\n",
                 lineNumber, name, whole.size());
        keptBytes += whole.size();
        keptLines.push_back(_without_line_feed(whole));
        continue;
      }
    }
    if (err != aErrNone) {
      int e = errno;
      Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: '%s' (%d)\n", name, e);
      loadError = std::string("cannot read ") + name + ": " + (e ? strerror(e) : "read error");
      break;
    }
    if (length < 3 || line[0] == '#') continue;
    const char* p = line;
    while (_is_space(*p)) ++p;
    const char* eq = strchr(p, '=');
    if (!eq) continue;  // not an entry; this system never writes such lines
    const char* keyEnd = eq;
    while (keyEnd > p && _is_space(keyEnd[-1])) --keyEnd;
    if (keyEnd == p) continue;  // no key
    const char* v = eq + 1;
    while (*v && _is_space(*v)) ++v;
    const char* vEnd = line + length;
    while (vEnd > v && _is_space(vEnd[-1])) --vEnd;
    entries[std::string(p, keyEnd)] = std::string(v, vEnd);
  }
  aFile_Close(&file);
}

bool KeyValueStore::Save(const char* name) { return saveWithTime(name, std::string()); }

bool KeyValueStore::saveWithTime(const char* name, const std::string& stamp) {
  saveError.clear();
  if (name) {
    fileName = name;
  } else if (fileName.empty()) {
    fileName = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n", fileName.c_str());
  }
  if (!loadError.empty() && fileName == unreadFile) {
    // Writing now would replace what could not be read.
    saveError = loadError + "; it was left as it is";
    Log::log(DEBUG_Attributes, "Attibutes: not saving '%s': %s\n", fileName.c_str(), loadError.c_str());
    return false;
  }
  if (changed) Add(KEY_UPDATED_TIME, stamp.empty() ? TimeStamp().c_str() : stamp.c_str());

  std::string text;
  for (const auto& e : entries) {
    text += e.first;
    text += '=';
    text += e.second;
    text += '\n';
  }
  for (const std::string& line : keptLines) {
    text += line;
    text += '\n';
  }
  PendingFile file;
  aErr err = file.Write(fileName, text.data(), text.size());
  if (err == aErrNone) {
    // Leftovers of saves of this file that were killed half way.
    std::string target = file.TargetPath();
    size_t slash = target.rfind('/');
    RemoveStaleTemporaryFiles(slash == std::string::npos ? "." : target.substr(0, slash),
                              slash == std::string::npos ? target : target.substr(slash + 1));
    err = file.Commit();
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             fileName.c_str(), file.SystemError());
    saveError = "cannot write " + fileName + ": " + AtomicFile_ErrorText(err, file.SystemError());
    return false;
  }
  changed = false;
  return true;
}
