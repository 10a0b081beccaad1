/*
 * Gives a test its own directory and environment and puts things back afterwards, with whole-file
 * helpers beside them. IsolatedStoreEnv combines TempDir and ScopedEnv and relies on dir_ being
 * declared first: the directory exists before the variables name it, and they are restored before
 * it is removed.
 */
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace ka::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, so the path is absolute and stays valid after a change of
  // working directory.
  std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/kacredbox-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = pattern;
  owner_ = getpid();
}

TempDir::~TempDir() {
  if (getpid() == owner_) RemoveTree(path_);
}

std::string TempDir::Join(const std::string& relative) const { return path_ + "/" + relative; }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  // An unset variable and one set to an empty text are told apart, so that the destructor restores
  // either as it was.
  had_old_ = old != nullptr;
  if (had_old_) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_old_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

IsolatedStoreEnv::IsolatedStoreEnv()
    : appData_("KAPUBAPPDATADIR", dir_.Join("appdata/")), shared_("KATAVTMPSHAREDFILEDIR", dir_.Join("shared")) {}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << contents;
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // Directories left without permissions by a test must still go.
  chmod(path, 0700);
  return remove(path) == 0 ? 0 : 0;
}
}  // namespace

bool RemoveTree(const std::string& path) {
  // Make every directory searchable first, so the depth-first walk can enter it.
  nftw(path.c_str(), [](const char* p, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | 0700);
    return 0;
  }, 16, FTW_PHYS);
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  struct stat st;
  // The result is judged by whether lstat still finds the root, so a path that did not exist also
  // gives true.
  return lstat(path.c_str(), &st) != 0;
}

}  // namespace ka::test
