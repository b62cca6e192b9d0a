// What the server's start-up steps share: the constructors and checks that
// run once, before the service takes its first request, may stop the
// process (outcome.h); nothing after start-up calls these.
#pragma once

#include <filesystem>

namespace brax::server {

// Creates `directory` and its missing parents. Fatal stop ("Failed to create
// <directory>: <cause>") when it cannot.
void make_directories_at_start(const std::filesystem::path& directory);

}  // namespace brax::server
