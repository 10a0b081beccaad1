// Fuzz target for loading the store: a repository is built over trusted and
// client directories that hold fuzzed entries, which runs Populate, and the
// trusted directory's links are rebuilt for what it loaded.
//
// Input: entries separated by kSectionSeparator. Each entry starts with a
// header line "<kind><directory> <name>\n" and continues with its content:
//   kind       'f' regular file (content: its bytes), 'l' symbolic link
//              (content: the name of its target in the same directory),
//              'd' empty directory;
//   directory  't' trusted, 'c' client;
//   name       the entry's name; '/' and NUL become '_'.
// Malformed headers are skipped.
//
// The store's directories are fixed for the process at their first use, so
// one temporary KAPUBAPPDATADIR and KATAVTMPSHAREDFILEDIR serve every input;
// the directories are emptied before each one. Populate may raise
// PosixError (a listed file or companion that cannot be examined) and
// BadGuidString (a stored name that is no identifier); every other exception,
// sanitizer report or leak is a finding, and so is a loaded list that breaks
// what the repository promises (abort).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_repository.h"
#include "store/store_directories.h"
#include "store/store_status.h"
#include "tav/exception.h"
#include "tav/osdep/os_exception.h"

namespace {

using ka::credbox::ICertificateInfo;
using ka::credbox::tCertificateRepository;
using ka::tav::NarrowString;
using ka::tav::RefCountedPtr;

constexpr char kSectionSeparator[] = "\n#ka-fuzz-next#\n";
constexpr size_t kMaxEntries = 16;
constexpr size_t kMaxNameLength = 120;

std::string g_root;
std::string g_trusted;
std::string g_client;

struct Entry {
  char kind;
  const std::string* directory;
  std::string name;
  std::string content;
};

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// Entries are files, links and empty directories only.
void Empty(const std::string& directory) {
  for (const std::string& name : Names(directory)) {
    std::string path = directory + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (rmdir(path.c_str()) != 0) std::abort();
    } else if (unlink(path.c_str()) != 0) {
      std::abort();
    }
  }
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : Names(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void RemoveRoot() { RemoveTree(g_root); }

std::string SafeName(std::string name) {
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") return std::string();
  return name;
}

bool ParseEntry(const std::string& section, Entry& entry) {
  size_t lineEnd = section.find('\n');
  std::string header = section.substr(0, lineEnd);
  if (header.size() < 4 || header[2] != ' ') return false;
  entry.kind = header[0];
  if (entry.kind != 'f' && entry.kind != 'l' && entry.kind != 'd') return false;
  if (header[1] == 't')
    entry.directory = &g_trusted;
  else if (header[1] == 'c')
    entry.directory = &g_client;
  else
    return false;
  entry.name = SafeName(header.substr(3));
  entry.content = lineEnd == std::string::npos ? std::string() : section.substr(lineEnd + 1);
  return !entry.name.empty();
}

std::vector<Entry> ParseInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string separator(kSectionSeparator);
  std::vector<Entry> entries;
  size_t start = 0;
  while (start <= input.size() && entries.size() < kMaxEntries) {
    size_t end = input.find(separator, start);
    std::string section = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    Entry entry;
    if (ParseEntry(section, entry)) entries.push_back(entry);
    if (end == std::string::npos) break;
    start = end + separator.size();
  }
  return entries;
}

// A name that is already taken keeps its first entry.
void Create(const Entry& entry) {
  std::string path = *entry.directory + entry.name;
  switch (entry.kind) {
    case 'f': {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return;
      if (!entry.content.empty() &&
          write(fd, entry.content.data(), entry.content.size()) != static_cast<ssize_t>(entry.content.size()))
        std::abort();
      close(fd);
      break;
    }
    case 'l': {
      // The target stays inside the directory: a bare name, maybe dangling.
      std::string target = SafeName(entry.content.substr(0, entry.content.find('\n')));
      if (!target.empty()) static_cast<void>(symlink(target.c_str(), path.c_str()));
      break;
    }
    case 'd':
      static_cast<void>(mkdir(path.c_str(), 0700));
      break;
  }
}

// "%08x.%u": the names of hash links. A rebuild leaves symbolic links of any
// other name alone.
bool IsHashLinkName(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f')) return false;
  for (size_t i = 9; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// The targets of the hash links of `directory`.
std::vector<std::string> LinkTargets(const std::string& directory) {
  std::vector<std::string> targets;
  for (const std::string& name : Names(directory)) {
    if (!IsHashLinkName(name)) continue;
    std::string path = directory + name;
    char buffer[4096];
    ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    if (length >= 0) targets.emplace_back(buffer, static_cast<size_t>(length));
  }
  return targets;
}

bool Contains(const std::vector<std::string>& items, const std::string& item) {
  for (const std::string& candidate : items)
    if (candidate == item) return true;
  return false;
}

// What the loaded list promises: each certificate completely loaded and
// found by its identifier; after a successful link rebuild exactly one hash
// link per CA, pointing at its file.
void CheckRepository(tCertificateRepository& repository) {
  repository.Lock();
  int32_t linkStatus = repository.RebuildTrustedLinks();
  if (linkStatus != ka::credbox::kStatusOk && linkStatus != ka::credbox::kStatusGeneralFailure) std::abort();
  size_t authorities = 0;
  std::vector<std::string> links = LinkTargets(g_trusted);
  for (const RefCountedPtr<ICertificateInfo>* it = repository.CertificatesBegin();
       it != repository.CertificatesEnd(); ++it) {
    const ICertificateInfo& certificate = **it;
    std::string path = certificate.GetCertificatePath().CStr();
    bool inTrusted = path.compare(0, g_trusted.size(), g_trusted) == 0;
    bool inClient = path.compare(0, g_client.size(), g_client) == 0;
    if (!inTrusted && !inClient) std::abort();
    if (certificate.GetType() == ka::credbox::kCertificateTypeTrusted) {
      ++authorities;
      if (linkStatus == ka::credbox::kStatusOk && !Contains(links, path)) std::abort();
    } else if (certificate.GetType() != ka::credbox::kCertificateTypeClient || inTrusted) {
      // A certificate of the trusted directory that is no CA fails its key
      // check (it has no key) and stays out of the list.
      std::abort();
    }
    if (certificate.GetValidTo().IsEmpty() || certificate.GetSignatureType().IsEmpty()) std::abort();
    RefCountedPtr<ICertificateInfo> found = repository.FindCertificate(certificate.GetId());
    if (!found || !(found->GetId() == certificate.GetId())) std::abort();
  }
  if (linkStatus == ka::credbox::kStatusOk && links.size() != authorities) std::abort();
  repository.Unlock();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/populate_fuzz.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  g_root = buffer.data();
  std::atexit(RemoveRoot);
  // Before anything reads them: the store keeps its directories for the
  // rest of the process.
  setenv("KAPUBAPPDATADIR", (g_root + "/appdata/").c_str(), 1);
  setenv("KATAVTMPSHAREDFILEDIR", (g_root + "/shared").c_str(), 1);
  ka::credbox::StoreBootstrap bootstrap;
  g_trusted = ka::credbox::GetStoreTrustedDirectory().CStr();
  g_client = ka::credbox::GetStoreClientDirectory().CStr();
  struct stat st;
  if (stat(g_trusted.c_str(), &st) != 0 || stat(g_client.c_str(), &st) != 0) std::abort();
  // Populate prints a line for every client certificate that fails to load.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Empty(g_trusted);
  Empty(g_client);
  for (const Entry& entry : ParseInput(data, size)) Create(entry);

  RefCountedPtr<tCertificateRepository> repository;
  try {
    repository = new tCertificateRepository();
  } catch (const ka::tav::osdep::PosixError&) {
    return 0;
  } catch (const ka::tav::exception::BadGuidString&) {
    return 0;
  }
  CheckRepository(*repository);
  return 0;
}
