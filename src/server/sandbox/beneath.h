// The one way the server reaches into a directory a build could have
// written: every step is taken relative to a descriptor the server opened,
// and no step follows a symbolic link, climbs out with "..", or crosses onto
// another mount. A build that replaced a directory by a link finds the
// server refusing it instead of following it into the host.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/file_descriptor.h"

namespace brax::server {

// Opens `relative` (one or more components) beneath the open directory
// `directory_fd` with openat2's RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV, and O_NOFOLLOW | O_CLOEXEC added
// to `flags`. `mode` is for O_CREAT. A negative descriptor, with errno set,
// when it cannot: ELOOP for a link anywhere on the way, EXDEV for a step out.
FileDescriptor open_beneath(int directory_fd, const std::string& relative,
                            int flags, mode_t mode = 0);

// Opens the directory at `path` (a path only the server writes) without
// following a link at its last component. Negative, with errno set, on
// failure.
FileDescriptor open_directory(const std::string& path);

// Removes the entry `name` of the open directory `directory_fd` and, for a
// directory, everything below it, without following links (a link is
// removed itself). Entries that vanish meanwhile are no error. False, with
// errno set, when something cannot be removed.
bool remove_beneath(int directory_fd, const std::string& name);

// Removes the directory tree at `path` (its last component not followed)
// with remove_beneath from its parent. Missing is no error.
bool remove_tree(const std::string& path);

// What walk_beneath shows of each entry: the descriptor of the directory
// holding it, its name there, its path relative to the walk's top and its
// status (fstatat with AT_SYMLINK_NOFOLLOW). `visit` returns whether to go
// into a directory.
using WalkVisitor =
    std::function<bool(int parent_fd, const std::string& name,
                       const std::string& relative, const struct stat& status)>;

// Calls `visit` for every entry below the open directory `directory_fd`,
// depth first. Links are reported, never followed; descending opens each
// directory with open_beneath.
void walk_beneath(int directory_fd, const WalkVisitor& visit);

}  // namespace brax::server
