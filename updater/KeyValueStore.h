// A settings file held in memory: KEY=VALUE lines, one per entry, kept in
// key order. Every file carries the time it was created and last changed.
#pragma once
#include <map>
#include <string>
#include <vector>

class KeyValueStore {
 public:
  static const char* const DEFAULT_FILENAME;  // ".settings"
  static const char* const KEY_CREATED_TIME;  // "CREATED_TIME"
  static const char* const KEY_UPDATED_TIME;  // "UPDATED_TIME"

  // Empty store; loads fileName when it is given.
  explicit KeyValueStore(const char* fileName = nullptr);

  // The stored text, or nullptr when the key is absent. Never inserts.
  const char* operator[](const char* key) const;

  // Numeric getters parse like atoi / strtol(16) / atof and return def for a
  // missing or empty value. An absent key is inserted with an empty value
  // (without marking the store changed), so the next Save lists it.
  int GetInt(const char* key, int def);
  unsigned GetHex(const char* key, unsigned def);
  bool GetBOOL(const char* key, bool def);
  double GetDouble(const char* key, double def);
  // The value when the key exists (even empty), else def (or "").
  std::string GetString(const char* key, const char* def) const;

  // Each Add marks the store changed only when the text differs. A key that
  // is empty, holds '=' or a line feed, starts with '#' or begins or ends
  // with white space, or a value that holds a line feed or begins or ends
  // with white space, would not read back as written: such an Add is
  // refused (false) and nothing changes. So is an entry too long for the
  // reader's line buffer.
  bool Add(const char* key, int value);
  bool Add(const char* key, double value);
  bool Add(const char* key, const char* value);
  bool Add(const char* key, std::string& value);
  bool AddHex(const char* key, unsigned value);  // "0x%08X"
  // Copies every entry of other, overwriting equal keys.
  bool Add(const KeyValueStore& other);
  bool Clear();

  // Reads fileName into the table (existing entries stay, equal keys are
  // overwritten). A file that does not exist is created with CREATED_TIME
  // and UPDATED_TIME when its folder allows it. A file that exists but
  // cannot be read (access refused, too many open files, a read error) is
  // left alone: LoadError() then says why, and Save refuses to write over
  // it, since that would lose whatever it holds. Lines too long to be read
  // as entries are skipped, logged and kept, and Save writes them back
  // unchanged after the entries.
  void Load(const char* fileName);
  // Writes the whole table to fileName (or the known file name, or
  // DEFAULT_FILENAME), refreshing UPDATED_TIME when something changed. The
  // file is replaced in one step, so a failed save leaves the old file whole;
  // a file that is a symbolic link is written through to the link's target.
  // Returns false when the file was not written (SaveError() then says why;
  // the store stays marked changed).
  bool Save(const char* fileName);

  // Why the last Load could not read its file; empty when it could (or the
  // file did not exist).
  const std::string& LoadError() const { return loadError; }
  // Why the last Save did not write; empty after a successful one.
  const std::string& SaveError() const { return saveError; }
  // Lines of the file that were too long to read as entries, as they were
  // (without their line feed), in file order.
  const std::vector<std::string>& KeptLines() const { return keptLines; }

  const std::string& FileName() const { return fileName; }
  const std::map<std::string, std::string>& Entries() const { return entries; }
  bool IsChanged() const { return changed; }

  // The current local time as ctime() writes it, without the line feed.
  static std::string TimeStamp();
  // Whether Add would accept this key and value.
  static bool IsStorable(const std::string& key, const std::string& value);

 private:
  bool store(const char* key, const std::string& value);
  bool saveWithTime(const char* fileName, const std::string& stamp);
  const char* valueFor(const char* key);  // inserting lookup of the numeric getters

  std::string fileName;
  std::map<std::string, std::string> entries;
  bool changed = false;
  std::vector<std::string> keptLines;
  std::string loadError;
  std::string unreadFile;  // the file loadError is about
  std::string saveError;
};
