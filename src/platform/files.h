#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/attributes.h"
#include "platform/descriptor.h"

namespace vexmo {

// Opens for reading a file at a path the program does not own: links are followed, a FIFO,
// socket or device is refused without blocking, and so is anything else but a regular file.
// The error is the system's text, or "not a regular file".
[[nodiscard]] std::expected<Descriptor, std::string> open_regular_file(
    const std::filesystem::path& path);

// Opens `name` in the open folder `folder` for reading without following a link there; a FIFO,
// socket or device is refused without blocking, and so is anything else but a regular file.
// Errors as for open_regular_file.
[[nodiscard]] std::expected<Descriptor, std::string> open_regular_file_at(int folder,
                                                                          const char* name);

// Opens `path`, relative to the folder `at` or absolute, with `flags`, refusing a symbolic link
// in any of its components (ELOOP). On failure the descriptor is closed and errno tells why.
[[nodiscard]] Descriptor open_without_links(int at, const char* path, int flags);

// Opens the folder `path` one component at a time from "/", following no link. Each folder above
// the last `own_modes.size()` must belong to root (or to the running user) and be closed to
// writing by group, others and ACLs (the write bits of a root-owned folder with the sticky bit
// excepted: others can neither rename nor remove what is not theirs); a missing one is created
// 0755.
// The last folders are the program's own: created as the running user's, refused when another
// user's, stripped of any ACL and set to exactly their permission bits. A refusal names the
// folder; nothing below a refused folder is looked at.
[[nodiscard]] std::expected<Descriptor, std::string> open_checked_folder(
    const std::filesystem::path& path, std::span<const mode_t> own_modes);
// Opens the folder `path` one component at a time from "/", following no link; with
// `create_missing`, a missing folder is made 0755 in the one above it. Owners and modes are not
// looked at: for folders that are another program's. A link on the way is refused as
// "{path up to it} is a symbolic link" and nothing below it is made or opened; other errors are
// the system's text.
[[nodiscard]] std::expected<Descriptor, std::string> open_folder_without_links(
    const std::filesystem::path& path, bool create_missing);
// Whether an error of open_checked_folder or open_folder_without_links is such a refusal rather
// than the system's text for a folder that could not be made or opened.
[[nodiscard]] bool names_a_folder(std::string_view error);

// Writes all of `bytes` to `fd`, resuming after short writes and signals. False at the first
// error or at a write that accepts nothing.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// Sets the permission bits of `name` in the open folder `folder`; a link there is never
// followed: Linux refuses it (EOPNOTSUPP, or ELOOP), macOS sets the link's own bits.
[[nodiscard]] int set_mode_at(int folder, const char* name, mode_t mode);

// Whether an ACL on the open file lets anyone write to it, add entries to it, remove its
// entries or change its ACL or owner. Each system's own: on Linux the group bits already show an
// ACL's mask, so there is nothing more to look at.
[[nodiscard]] std::expected<bool, std::string> acl_grants_writing(int fd);

// Takes any ACL off the open file or folder. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> remove_acl(int fd);

// Opens the folder `name` in `at` (AT_FDCWD for a path) without following a link there, as a
// folder the program works in: one that belongs to another user is refused, and the running
// user's own loses the write bits of group and others, who could otherwise swap what it holds
// between a check and its use. `path` names the folder in messages.
[[nodiscard]] std::expected<Descriptor, std::string> open_own_folder(
    int at, const char* name, const std::filesystem::path& path);

// The refusal of a path that belongs to another user than the running one.
[[nodiscard]] std::string owned_by_another_user(const std::filesystem::path& path, uid_t owner);

// Deletes `name` in the folder `at` (AT_FDCWD for a path) without following links inside it: a
// folder with its content, a link as a link. A plain file there is not removed (ENOTDIR); a
// missing name fails too. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> remove_tree_at(int at, const char* name);
// The same with `read_entry` in place of readdir, for a listing that behaves as some volumes'
// do: one may skip entries while its folder shrinks.
using ListingReader = std::function<dirent*(DIR*)>;
[[nodiscard]] std::expected<void, std::string> remove_tree_at(int at, const char* name,
                                                              const ListingReader& read_entry);
// The same for a path.
[[nodiscard]] std::expected<void, std::string> remove_tree(const std::filesystem::path& path);
// Deletes the folder open as `folder`, whose name in `at` is `name`: its content through the
// descriptor, without following links, then the emptied folder by name, which removes nothing
// else. Fails, removing nothing more, when `name` does not name `folder`.
[[nodiscard]] std::expected<void, std::string> remove_folder_through(int at, const char* name,
                                                                     int folder);

// Exchanges `from` in `from_folder` with `to` in `to_folder`, both of which must exist, in one
// step: nobody sees either name missing. 0, or -1 with errno as renameat's; a volume or a
// system without the exchange refuses it too (ENOTSUP, EINVAL, ENOSYS).
[[nodiscard]] int exchange_at(int from_folder, const char* from, int to_folder, const char* to);

// Writes a copy of the regular file open at `from` as `name` in the open folder `folder`,
// replacing a file of that name; a link there is replaced, never followed, and a folder there
// is refused (EISDIR). The copy belongs to the running user and carries the content and the
// permission bits only: no ACL, file flags (macOS's UF_COMPRESSED excepted, which is how the
// content is stored) or extended attributes, but for those the system refuses to remove, which
// are listed (never a quarantine mark: the copy fails instead). Clones where the volume allows.
// The error is the system's text.
[[nodiscard]] std::expected<std::vector<KeptAttribute>, std::string> copy_file_into(
    int from, int folder, const std::string& name);

// Each system's way to create `name`, a free name in `folder`, as a copy of the content of
// `from` with exactly the permission bits `mode`; it lists the attributes left on it.
[[nodiscard]] std::expected<std::vector<KeptAttribute>, std::string> create_copy(int from,
                                                                                 int folder,
                                                                                 const char* name,
                                                                                 mode_t mode);

}  // namespace vexmo
