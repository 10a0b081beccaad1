// The hash links of the trusted directory, as both the library and the
// credbox tool's repair make them: one module, so that the two never
// disagree about a name, a wanted link or the order of the changes.
// Built into the library and into the tool (which loads the library with
// dlopen and cannot call into it): it links against the C library alone
// and reaches a listed certificate only through its interface.
//
// Names. A hash link is "%08x.%u" (a subject-name hash in eight lower-case
// hexadecimal digits, '.', a decimal counter). A link is replaced through
// its pending name ".<link name>.pending". Names are taken byte for byte.
//
// Wanted links. Each CA of the list gets, in list order, the first name of
// its hash that neither an entry other than a symbolic link nor an earlier
// CA holds, pointing at the CA's full path.
//
// Changes (ChangeHashLinks). Only symbolic links with hash-link names belong
// to the changes; every other entry stays (a stored certificate that is
// itself a symbolic link, a person's hidden file). Right links stay as they
// are. A name is overwritten only while its present target, when a CA
// wants that, has another name: so every CA that was linked keeps a link
// at every moment, also when a step fails half way or the process is
// killed. A changed link is made under its pending name and renamed over
// its name; a stale link of the target is renamed into place, and a target
// that another wanted name links already exchanges targets with the name
// (or, where the file system cannot exchange, gets it as a hard link of that
// link). None of these needs a new inode, and the renames and exchanges no
// block either: a full file system can still renumber.
// Links whose targets go round (an import that sorts first shifts its
// hash up) exchange their targets two at a time (renameat2
// RENAME_EXCHANGE); where the file system cannot, one takes an extra name
// for a moment, and when not even that can be made, they stay as they are
// and the changes fail, every CA still linked. Links no CA wants go at the
// end (except one that is still a wanted CA's last name), then the pending
// leftovers of a rebuild that was cut short. The directory is not flushed
// here (the caller does that).
//
// Errors: a step that fails makes ChangeHashLinks return false after every
// other change was still tried. Nothing is thrown except std::bad_alloc.
// Thread-safety: none; one caller at a time per directory (the store lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/kacredbox.h"

namespace ka::credbox {

bool IsHashLinkName(std::string_view name);
// ".<hash-link name>.pending": what a rebuild that was cut short may leave.
bool IsPendingLinkName(std::string_view name);
// Either of the two: a name whose link belongs to the changes.
bool IsLinkChangeName(std::string_view name);
std::string HashLinkName(uint32_t hash, uint32_t counter);
std::string PendingLinkName(std::string_view link);

// What the directory holds that matters to the links: the hash links with
// their targets, the pending leftovers, and the other entries with
// hash-link names, which no link may take.
struct TrustedLinkState {
  std::map<std::string, std::string> links;  // name -> target
  std::vector<std::string> pending;
  std::set<std::string> occupied;
};

// Sorts the entry `name` at `path` into `state`; `link` tells whether it is
// a symbolic link. Names that belong to no link change are left out.
void ClassifyLinkEntry(const std::string& path, const std::string& name, bool link, TrustedLinkState& state);

// Reads the state of the open `dir` at `directory` (ending with '/').
// False when the directory cannot be read to its end.
bool ReadTrustedLinkState(DIR* dir, const std::string& directory, TrustedLinkState& state);

using WantedLinks = std::map<std::string, std::string>;  // name -> target

// Gives one CA of `hash` its link in `wanted`. False when every counter of
// the hash is taken.
bool AddWantedLink(uint32_t hash, std::string target, const std::set<std::string>& occupied, WantedLinks& wanted);

// The links the trusted certificates of [first, last) want, in list order.
// False when some hash had no free counter left (the others are in).
bool WantedTrustedLinks(const tav::RefCountedPtr<ICertificateInfo>* first,
                        const tav::RefCountedPtr<ICertificateInfo>* last, const std::set<std::string>& occupied,
                        WantedLinks& wanted);

// The steps ChangeHashLinks takes, each true when done. DirectoryLinkSteps
// takes them on a directory; the tool's repair also lists them, or only
// lists them for a dry run.
class LinkSteps {
public:
  virtual ~LinkSteps() = default;
  // Gives `name` the link to `target` in one step: made under its pending
  // name (a hard link of `sameTarget` when that names a link to `target`
  // already, else a new symbolic link) and renamed over `name`.
  virtual bool Place(const std::string& name, const std::string& target, const std::string& sameTarget) = 0;
  // Renames the link `from` over `to`.
  virtual bool Move(const std::string& from, const std::string& to) = 0;
  // Exchanges the targets of the links `first` and `second` in one step.
  virtual bool Exchange(const std::string& first, const std::string& second) = 0;
  // Removes the link or pending leftover `name`; one that is gone counts.
  virtual bool Remove(const std::string& name) = 0;
};

class DirectoryLinkSteps : public LinkSteps {
public:
  // `directory` ends with '/'.
  explicit DirectoryLinkSteps(std::string directory) : directory_(std::move(directory)) {}
  bool Place(const std::string& name, const std::string& target, const std::string& sameTarget) override;
  bool Move(const std::string& from, const std::string& to) override;
  bool Exchange(const std::string& first, const std::string& second) override;
  bool Remove(const std::string& name) override;

private:
  std::string directory_;
};

// Moves the links of `state` to the `wanted` ones through `steps` and
// leaves `state` as the directory is afterwards (pending leftovers that
// could not go stay in it). False when some link could not be made or a
// stale one removed; a leftover that stays is no failure.
bool ChangeHashLinks(LinkSteps& steps, const WantedLinks& wanted, TrustedLinkState& state);

}  // namespace ka::credbox
