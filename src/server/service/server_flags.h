// The command-line flags of brax_server, one row each: how a flag is read,
// how the usage text describes it and what its default is. The parser,
// --help, `run-build` and the manual page's check all read this one table;
// the defaults themselves are ServerOptions' member initialisers, shown here
// in the words a user would type.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/service/options.h"

namespace brax::server {

struct ServerFlag {
  std::string name;        // "--workers"
  std::string value_name;  // "N"; empty for a switch, which takes no value
  std::string help;        // the usage text's words, without the default
  // Where the default is not a value a user could give ("the toolchain's own
  // platform"): the words that describe it. Empty: `show` gives it.
  std::string default_note;
  // The setting in the flag's own words ("10G", "900", "bwrap"); empty
  // function for flags whose default is a note or none at all.
  std::function<std::string(const ServerOptions&)> show;
  // Reads `value` (empty for a switch) into `options`; the reason when it is
  // not one this flag takes.
  std::function<std::optional<std::string>(std::string_view value,
                                           ServerOptions& options)>
      apply;
};

// Every flag, in the order of the usage text.
const std::vector<ServerFlag>& server_flags();

// The row for `name` ("--workers"); nullptr when there is none.
const ServerFlag* find_server_flag(std::string_view name);

// The default the usage text gives for `flag`: its note, else its setting in
// ServerOptions{}; empty for none.
std::string flag_default(const ServerFlag& flag);

// A byte count the way the flags take it: the largest of G, M and K
// (powers of 1024) that divides it, else plain bytes.
std::string size_text(std::uint64_t bytes);

}  // namespace brax::server
