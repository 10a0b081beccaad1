// Fresh temporary directories and environment overrides for tests.
//
// Every test that touches the file system works below its own TempDir, so
// that no test reaches /var/local, /var/tmp or /etc of the machine.
#pragma once

#include <string>
#include <sys/types.h>

namespace ka::test {

// A directory made with mkdtemp below $TMPDIR (or /tmp), removed with all
// its contents when the object goes away in the process that made it (a
// forked child that exits through the static destructors leaves it to its
// parent).
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, without a trailing '/'.
  const std::string& Path() const { return path_; }
  // Path() + "/" + relative.
  std::string Join(const std::string& relative) const;

private:
  std::string path_;
  pid_t owner_;
};

// Sets an environment variable for its lifetime and restores the old value
// (or its absence) afterwards.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

// Points KAPUBAPPDATADIR and KATAVTMPSHAREDFILEDIR below a fresh TempDir.
class IsolatedStoreEnv {
public:
  IsolatedStoreEnv();
  const TempDir& Dir() const { return dir_; }
  std::string AppDataDir() const { return dir_.Join("appdata/"); }
  std::string SharedDir() const { return dir_.Join("shared"); }

private:
  TempDir dir_;
  ScopedEnv appData_;
  ScopedEnv shared_;
};

// Whole-file helpers.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);
// Removes a tree like rm -rf; returns false when something stayed.
bool RemoveTree(const std::string& path);

}  // namespace ka::test
