// Copies a directory tree between two directories the server holds open,
// without following a link at any step on either side: the only way a
// layer's files move, from a finished layer build into the store and from
// the store into a job's build. Regular files keep their contents, their
// times (cargo compares them) and whether they are executable; directories
// are made anew; links and special files are left behind. Every file made is
// new (O_EXCL), so nothing the destination held can be written through.
#pragma once

#include <functional>
#include <string>

#include "server/outcome.h"

namespace brax::server {

// Copies everything below `from_fd` into `to_fd` (an empty directory),
// leaving out the entries (and what lies below them) for which `leave_out`,
// given the path relative to the top, returns true. Files and directories
// are made with modes 0644/0755 (0755 for an executable file), owned by the
// caller.
Outcome copy_tree(
    int from_fd, int to_fd,
    const std::function<bool(const std::string& relative)>& leave_out = {});

// Writes `text` as the new file `relative` beneath `directory_fd` (a
// directory of the server's own that no build has written), making the
// directories on the way.
Outcome write_new_file(int directory_fd, const std::string& relative,
                       const std::string& text);

}  // namespace brax::server
