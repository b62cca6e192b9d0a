/*
 * Builds the table of brax_server's options, from which the flags are read, the defaults shown and
 * the documentation checked. An entry pairs its texts with a function that shows a field as text
 * and one that reads a value into ServerOptions; either may be empty. Helpers make the common
 * kinds of entry from an accessor lambda, while flags with their own syntax bring their own
 * reader. Readers and checks return the reason for a refusal, or nothing once the value is
 * accepted. The table is made on first use and then shared unchanged by the lookups.
 */
#include "server/service/server_flags.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <sstream>
#include <type_traits>
#include <utility>

#include "common/text.h"
#include "server/crates/registry_client.h"
#include "server/sandbox/build_environment.h"

namespace brax::server {
namespace {

using Error = std::optional<std::string>;

// A flag's field, reached through a generic lambda so that one accessor
// serves both reading (const) and writing:
//   [](auto& o) -> auto& { return o.workers; }
template <typename Get>
using FieldOf = std::remove_reference_t<decltype(std::declval<Get>()(
    std::declval<ServerOptions&>()))>;

// The quotes keep an empty or blank value visible in a refusal.
std::string quoted(std::string_view text) {
  return std::string("\"").append(text).append("\"");
}

// A whole number in [minimum, maximum]; the reason when `text` is not one.
Error read_number(std::string_view flag, std::string_view text,
                  std::uint64_t minimum, std::uint64_t maximum,
                  std::uint64_t* value) {
  // Parsed against the full 64-bit range rather than `maximum`, so that a number that is merely
  // too large gets its own message: 70000 for --port is told `at most 65535`, while `x` is told
  // that a whole number is needed.
  const std::optional<std::uint64_t> number = parse_decimal(text, UINT64_MAX);
  if (!number || *number < minimum)
    return std::string(flag) + " needs a whole number of at least " +
           std::to_string(minimum) + ", not " + quoted(text);
  if (*number > maximum)
    return std::string(flag) + " must be at most " + std::to_string(maximum);
  *value = *number;
  // *value is written on this path alone; after a refusal the caller's variable is as it was.
  return std::nullopt;
}

// A byte count of at least 1 with an optional K, M or G suffix (powers of
// 1024), at most 1T.
Error read_size(std::string_view flag, std::string_view text,
                std::uint64_t* bytes, std::uint64_t minimum = 1) {
  // `minimum` is 1 unless the flag gives 0 a meaning, as --layer-store-size does. Text that is no
  // size and a size below the minimum share one message.
  const std::optional<std::uint64_t> size = parse_byte_size(text, UINT64_MAX);
  if (!size || *size < minimum)
    return std::string(flag) + " needs a whole number of at least " +
           std::to_string(minimum) + ", not " + quoted(text);
  // The limit itself still passes: 1024G is exactly 1 << 40, 1025G is refused.
  if (*size > (std::uint64_t{1} << 40))
    return std::string(flag) + " is too large";
  *bytes = *size;
  return std::nullopt;
}

// An entry for a whole number. `get` is copied into both functions, so showing and reading cannot
// drift to different fields. `maximum` must fit the field's type, since the number is read as 64
// bits and then cast: the int fields pass INT_MAX or less, and the 64-bit max_entries passes
// UINT64_MAX.
template <typename Get>
ServerFlag count_flag(std::string name, std::string value_name,
                      std::string help, Get get, std::uint64_t minimum,
                      std::uint64_t maximum) {
  // Copied before `name` is moved into the entry; the initialisers run from left to right, and the
  // last one still needs the name for its refusals.
  const std::string flag = name;
  return {
      std::move(name),
      std::move(value_name),
      std::move(help),
      "",
      [get](const ServerOptions& o) { return std::to_string(get(o)); },
      [get, minimum, maximum, flag](std::string_view value,
                                    ServerOptions& o) -> Error {
        std::uint64_t number = 0;
        // An Error is true when it holds a reason. Returning it here leaves the field untouched.
        if (Error error = read_number(flag, value, minimum, maximum, &number))
          return error;
        get(o) = static_cast<FieldOf<Get>>(number);
        return std::nullopt;
      }};
}

// An entry for a byte count, whose value is always named BYTES. size_text() writes defaults in the
// form read_size() takes, so a shown default can be given back as a value. A `minimum` of 0 is for
// fields where zero turns something off; elsewhere 0 is refused.
template <typename Get>
ServerFlag size_flag(std::string name, std::string help, Get get,
                     std::uint64_t minimum = 1) {
  // `name` is copied, not moved, because the capture at the end of this list reads it again.
  return {
      name,
      "BYTES",
      std::move(help),
      "",
      [get](const ServerOptions& o) { return size_text(get(o)); },
      [get, minimum, flag = name](std::string_view value,
                                  ServerOptions& o) -> Error {
        std::uint64_t bytes = 0;
        if (Error error = read_size(flag, value, &bytes, minimum))
          return error;
        get(o) = static_cast<FieldOf<Get>>(bytes);
        return std::nullopt;
      }};
}

// An entry for a time limit, given in whole seconds from 1 to INT_MAX and converted to the field's
// own unit on assignment. Zero is refused, so no limit can be switched off this way.
template <typename Get>
ServerFlag seconds_flag(std::string name, std::string help, Get get) {
  return {
      name,
      "SECS",
      std::move(help),
      "",
      [get](const ServerOptions& o) {
        // The cast drops fractions: 15 minutes shows as 900, but a default below one second would
        // show as 0, which the reader refuses. Defaults therefore have to be whole seconds.
        return std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(get(o)).count());
      },
      [get, flag = name](std::string_view value, ServerOptions& o) -> Error {
        std::uint64_t seconds = 0;
        if (Error error = read_number(flag, value, 1, INT_MAX, &seconds))
          return error;
        get(o) = std::chrono::seconds(seconds);
        return std::nullopt;
      }};
}

// An entry for a flag without a value: the text handed to its reader is ignored and the field is
// set to `when_given`. That is false for --quiet, whose field log_requests says the opposite of
// the flag. There is no show function, as no value exists that could be shown and given back.
template <typename Get>
ServerFlag switch_flag(std::string name, std::string help, Get get,
                       bool when_given) {
  return {std::move(name),
          "",
          std::move(help),
          "",
          {},
          [get, when_given](std::string_view, ServerOptions& o) -> Error {
            get(o) = when_given;
            return std::nullopt;
          }};
}

// A flag whose value is taken as given, after `check` (which returns the
// reason it is refused, if it is).
template <typename Get>
ServerFlag text_flag(std::string name, std::string value_name, std::string help,
                     std::string default_note, Get get,
                     Error (*check)(std::string_view value) = nullptr) {
  // A note and a show function exclude each other: with a note, the default is told in words and
  // show stays empty. The note \"-\" counts as one here, so such a flag gets no show function even
  // though make_server_flags() clears the note later.
  std::function<std::string(const ServerOptions&)> show;
  if (default_note.empty())
    show = [get](const ServerOptions& o) { return std::string(get(o)); };
  return {std::move(name),
          std::move(value_name),
          std::move(help),
          std::move(default_note),
          std::move(show),
          [get, check](std::string_view value, ServerOptions& o) -> Error {
            // The check comes before the assignment, so a refused value never reaches the options.
            // Flags without a check take any text, the empty one included.
            if (check)
              if (Error error = check(value)) return error;
            get(o) = FieldOf<Get>(value);
            // The explicit construction is needed because neither one accessor's type nor the
            // conversion is fixed: the field may be a std::string, which does not convert from a
            // string_view implicitly, or a path.
            return std::nullopt;
          }};
}

// A path made absolute as it is read, since the server and its builds do
// not share one working directory; `what` names it in the refusal of "".
template <typename Get>
ServerFlag absolute_path_flag(std::string name, std::string value_name,
                              std::string help, std::string default_note,
                              Get get, bool may_be_empty) {
  return {name,
          std::move(value_name),
          std::move(help),
          std::move(default_note),
          {},
          [get, may_be_empty, flag = name](std::string_view value,
                                           ServerOptions& o) -> Error {
            // Empty text is settled before absolute() sees it. --crates-dir alone passes
            // may_be_empty, where clearing the field replaces the default directory with none; the
            // other path flags refuse it.
            if (value.empty()) {
              if (!may_be_empty) return flag + " needs a path";
              get(o).clear();
              return std::nullopt;
            }
            // absolute() does not ask whether the file exists, so --publish-ca can name one that
            // is yet to be written. With the error_code overload a failure becomes a refusal
            // instead of an exception.
            std::error_code error;
            get(o) = std::filesystem::absolute(value, error);
            if (error) return flag + ": " + error.message();
            return std::nullopt;
          }};
}

// A target triple as a flag takes it: `host` (kHostTarget) for the
// toolchain's own platform, which *target gets as "".
Error read_target(std::string_view flag, std::string_view value,
                  std::string* target) {
  // Tested before the characters are, since `host` consists of allowed letters and would otherwise
  // be kept as if it were a triple.
  if (value == kHostTarget) {
    target->clear();
    return std::nullopt;
  }
  // It also names environment variables and a cache directory.
  if (value.empty() ||
      value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.-") !=
          std::string_view::npos)
    return std::string(flag) +
           " needs a target triple, such as armv7-unknown-linux-gnueabihf, "
           "or host";
  *target = value;
  // Only the spelling has been checked: an unknown triple made of allowed characters passes, while
  // `Arm/../x` fails on its capital and its slashes.
  return std::nullopt;
}

// ADDR:PORT=TRIPLE, ADDR an IPv6 address in brackets or a name or IPv4
// address.
Error read_listen(std::string_view value, ServerOptions& o) {
  // Made up front because the three tests of the form below all return it.
  const std::string wanted =
      "--listen needs ADDR:PORT=TRIPLE, such as "
      "0.0.0.0:8443=armv7-unknown-linux-gnueabihf or 127.0.0.1:8444=host, "
      "not " +
      quoted(value);
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos) return wanted;
  const std::string_view address = value.substr(0, equals);
  // The last colon separates the port, since an IPv6 address has colons of its own: `[::1]:8444`
  // splits into `[::1]` and 8444. A colon in first place would mean an empty host.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return wanted;
  // The limit is passed to the parser here, so 70000 gets the same message as text that is no
  // number. Port 0 is accepted and means any free port.
  const std::optional<std::uint64_t> port =
      parse_decimal(address.substr(colon + 1), 65535);
  if (!port) return wanted;
  ServedPort served;
  served.host = address.substr(0, colon);
  // Brackets belong to the flag's syntax, not to the address: `[::1]` is stored as `::1`, as
  // --host takes it. The length test leaves a bare `[]` alone.
  if (served.host.size() > 2 && served.host.front() == '[' &&
      served.host.back() == ']')
    served.host = served.host.substr(1, served.host.size() - 2);
  served.port = static_cast<int>(*port);
  if (Error error =
          read_target("--listen", value.substr(equals + 1), &served.target))
    return error;
  // Port 0 is exempt, because each such listener gets a free port of its own. Hosts are compared
  // as text after the brackets are gone, so two spellings of one address count as different here.
  for (const ServedPort& known : o.listen)
    if (served.port != 0 && known.host == served.host &&
        known.port == served.port)
      return "--listen " + std::string(address) + " is given twice";
  // Added last, after every check, and in the order given: a job that names no target may get the
  // first port's.
  o.listen.push_back(std::move(served));
  return std::nullopt;
}

// NAME=TRIPLE: a DNS name the server's certificate carries.
Error read_target_for_name(std::string_view value, ServerOptions& o) {
  const std::size_t equals = value.find('=');
  // Without an = the whole value becomes the name; the test below then refuses it.
  std::string name(value.substr(0, std::min(equals, value.size())));
  // DNS names ignore case, so one spelling is kept: `Board.Example` becomes `board.example`, and
  // the duplicate test below can compare plainly. The parameter is unsigned char because tolower()
  // is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // This has to come before the target is cut off: with no =, equals + 1 would wrap to 0 and the
  // whole value would be read as a triple.
  if (equals == std::string_view::npos || name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") !=
          std::string::npos)
    return "--target-for-name needs NAME=TRIPLE, a DNS name of the server's "
           "certificate and a target triple, not " +
           quoted(value);
  std::string target;
  if (Error error =
          read_target("--target-for-name", value.substr(equals + 1), &target))
    return error;
  // A name maps to one target, so a second entry is refused even when it repeats the same target.
  // `a=host` followed by `A=host` is caught too, both being `a` by now.
  for (const auto& [known, known_target] : o.target_names)
    if (known == name) return "--target-for-name " + name + " is given twice";
  o.target_names.emplace_back(std::move(name), std::move(target));
  return std::nullopt;
}

// The value becomes a single directory name below target/, so anything that could lead elsewhere
// is refused: a slash, `.` and `..`.
Error check_profile(std::string_view value) {
  if (value.empty() || value.find('/') != std::string_view::npos ||
      value == "." || value == "..")
    return "--profile needs a plain directory name";
  return std::nullopt;
}

// Checks just that a name is there; whether such a user exists is not looked up at this point.
Error check_build_user(std::string_view value) {
  if (value.empty()) return "--build-user needs a user name";
  return std::nullopt;
}

// Empty text passes before registry_index_url() is asked, as it is the way to say that nothing is
// fetched.
Error check_registry(std::string_view value) {
  if (!value.empty() && !registry_index_url(value))
    return "--registry needs an https:// address, or \"\" for none";
  return std::nullopt;
}

// Splits at the last colon, as read_listen() does, so that an IPv6 host keeps its own colons.
// Whether the host is a loopback address is not tested here. Empty text is refused, so leaving the
// flag out is the way to have no listener.
Error check_metrics_listen(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !parse_decimal(value.substr(colon + 1), 65535))
    return "--metrics-listen needs HOST:PORT, such as 127.0.0.1:9464, not " +
           quoted(value);
  return std::nullopt;
}

// The name is stored as text, and this check is what limits a value from the command line to the
// two known ones. The comparison minds case: `Slurm` is refused.
Error check_executor(std::string_view value) {
  if (value != "local" && value != "slurm")
    return "--executor takes local or slurm, not " + quoted(value);
  return std::nullopt;
}

// Makes the entries in the order the table keeps. A flag whose default is a value leaves its note
// empty and shows the field; one whose default depends on something else describes it in the note;
// \"-\" stands for no default. An option added here needs an item in the manual page as well, with
// the same default in the same words, since the tests compare the two.
std::vector<ServerFlag> make_server_flags() {
  using std::chrono::seconds;
  std::vector<ServerFlag> flags = {
      text_flag(
          "--host", "HOST", "listen address", "",
          [](auto& o) -> auto& { return o.host; }),
      count_flag(
          "--port", "N", "listen port, 0 for any free one",
          [](auto& o) -> auto& { return o.port; }, 0, 65535),
      text_flag(
          "--state-dir", "DIR",
          "job directories and generated "
          "certificates",
          "$XDG_STATE_HOME/brax-server or ~/.local/state/brax-server",
          [](auto& o) -> auto& { return o.state_dir; }),
      text_flag(
          "--cert", "FILE", "server certificate chain (PEM); with --key", "-",
          [](auto& o) -> auto& { return o.cert_file; }),
      text_flag(
          "--key", "FILE",
          "its private key (PEM); with --cert. Without both, a local CA "
          "and a server certificate are made in DIR on first start and "
          "reused later.",
          "-", [](auto& o) -> auto& { return o.key_file; }),
      {"--cert-name",
       "NAME",
       "extra DNS name or IP address for the generated certificate "
       "(repeatable)",
       "",
       {},
       [](std::string_view value, ServerOptions& o) -> Error {
         // Adds to the list, so every use of the flag contributes a name.
         o.cert_names.emplace_back(value);
         return std::nullopt;
       }},
      absolute_path_flag(
          "--publish-ca", "FILE",
          "also write the generated CA to FILE, readable by all, and name it "
          "in the line for the clients (the state directory is private)",
          "none", [](auto& o) -> auto& { return o.publish_ca; }, false),
      absolute_path_flag(
          "--publish-signing-key", "FILE",
          "also write the public key that signs builds' provenance records "
          "to FILE, readable by all",
          "none", [](auto& o) -> auto& { return o.publish_signing_key; },
          false),
      {"--listen",
       "ADDR:PORT=TRIPLE",
       "an HTTPS port whose jobs build for TRIPLE, or for the toolchain's "
       "own platform with host (repeatable; replaces --host, --port and "
       "--target): one server, one state directory, several targets",
       "",
       {},
       read_listen},
      {"--target",
       "TRIPLE",
       "build for this target, e.g. armv7-unknown-linux-gnueabihf, or host; "
       "artifacts still arrive as release/...",
       "the toolchain's own platform",
       {},
       [](std::string_view value, ServerOptions& o) -> Error {
         // Unlike --listen, a second --target replaces the first.
         return read_target("--target", value, &o.target);
       }},
      {"--target-for-name",
       "NAME=TRIPLE",
       "a client whose TLS hello asks for the server name NAME (SNI), one "
       "of the certificate's names, builds for TRIPLE (or host) on any "
       "port (repeatable)",
       "",
       {},
       read_target_for_name},
      absolute_path_flag(
          "--cargo", "PATH",
          "the toolchain's cargo; its rustc beside it compiles",
          "the first cargo on PATH", [](auto& o) -> auto& { return o.cargo; },
          false),
      {"--toolchain",
       "NAME=PATH",
       "another toolchain, by its cargo (repeatable): a project whose "
       "rust-toolchain.toml names NAME or its rustc's version builds with "
       "it",
       "",
       {},
       [](std::string_view value, ServerOptions& o) -> Error {
         const std::size_t equals = value.find('=');
         // The first = ends the name, so the path may contain more of them:
         // `nightly=/opt/a=b/cargo` gives `nightly` and `/opt/a=b/cargo`. With no = the name is
         // the whole value, and the next test refuses it before the path is cut off.
         const std::string_view name = value.substr(0, equals);
         if (equals == std::string_view::npos || name.empty() ||
             name.find_first_not_of(
                 "abcdefghijklmnopqrstuvwxyz"
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                 std::string_view::npos)
           return "--toolchain needs NAME=PATH, a name of letters, digits, "
                  ". _ - and the absolute path of its cargo";
         const std::filesystem::path cargo(value.substr(equals + 1));
         // A relative path is refused rather than resolved, which differs from --cargo.
         if (!cargo.is_absolute())
           return "--toolchain needs the absolute path of its cargo";
         // A project's pin picks a toolchain by this name, so two under one name would be
         // ambiguous. Case counts here, unlike in --target-for-name.
         for (const auto& [known, path] : o.toolchains)
           if (known == name)
             return "--toolchain " + std::string(name) + " is given twice";
         // The name is copied because it is a view into the argument's text.
         o.toolchains.emplace_back(std::string(name), cargo);
         return std::nullopt;
       }},
      absolute_path_flag(
          "--crates-dir", "DIR", "crate sources that stand in for crates.io",
          "/usr/share/cargo/registry when it exists; \"\" for none",
          [](auto& o) -> auto& { return o.crates_dir; }, true),
      text_flag(
          "--registry", "URL",
          "sparse registry that the crates a Cargo.lock names are fetched "
          "from when neither the crate store nor DIR of --crates-dir has "
          "them, each verified against the lock before the build; \"\" "
          "fetches nothing",
          "", [](auto& o) -> auto& { return o.registry; }, check_registry),
      absolute_path_flag(
          "--registry-ca", "FILE",
          "a CA (PEM) trusted for the registry besides the system's store", "-",
          [](auto& o) -> auto& { return o.registry_ca; }, false),
      size_flag(
          "--crate-store-size",
          "crates fetched and kept in the crate store (DIR/crates), least "
          "recently used evicted first",
          [](auto& o) -> auto& { return o.crate_store_size; }),
      size_flag(
          "--crate-max-size", "largest .crate fetched",
          [](auto& o) -> auto& { return o.crate_max_size; }),
      seconds_flag(
          "--fetch-timeout", "time one crate's download may take",
          [](auto& o) -> auto& { return o.fetch_timeout; }),
      {"--build-env",
       "NAME=VALUE",
       "a variable every build gets (repeatable), e.g. a crate's "
       "OPENSSL_STATIC=1; the sandbox gives builds nothing else of the "
       "server's environment. Refused: LD_*, PATH, HOME, TMPDIR, CARGO_HOME, "
       "CARGO_TARGET_DIR, RUSTC, RUSTC_WRAPPER, RUSTFLAGS and the like",
       "",
       {},
       [](std::string_view value, ServerOptions& o) -> Error {
         // An empty refusal means the entry may pass. The call also rejects text without an =,
         // such as `BOARD`, so what reaches the list below has the form NAME=VALUE.
         if (std::string refusal = refuse_build_variable(value);
             !refusal.empty())
           return "--build-env: " + refusal;
         o.build_environment.emplace_back(value);
         return std::nullopt;
       }},
      size_flag(
          "--cache-size",
          "warm-build caches kept, least recently used evicted first",
          [](auto& o) -> auto& { return o.cache_size; }),
      size_flag("--layer-store-size",
                "shared dependency layers kept (0: none), least recently "
                "used evicted first, never one a running build holds",
                [](auto& o) -> auto& { return o.layer_store_size; }, 0),
      absolute_path_flag(
          "--client-ca", "FILE",
          "accept only clients with a certificate signed by this CA (PEM); "
          "each job then answers only the client that submitted it. "
          "issue-client-cert makes DIR/tls/client-ca.pem and "
          "DIR/clients/NAME.pem with NAME-key.pem",
          "-", [](auto& o) -> auto& { return o.client_ca; }, false),
      switch_flag(
          "--allow-anonymous",
          "listen on a non-loopback address without --client-ca "
          "(anyone who reaches the port may build); without "
          "--client-ca the server otherwise listens on loopback "
          "addresses only",
          [](auto& o) -> auto& { return o.allow_anonymous; }, true),
      {"--control-socket",
       "PATH",
       "the Unix socket of the local operators (root, the server's user, "
       "members of --operator-group), who use it with the jobs and cancel "
       "commands or curl --unix-socket; \"\" for none",
       "DIR/control.sock",
       {},
       [](std::string_view value, ServerOptions& o) -> Error {
         std::error_code error;
         // The field is an optional, so it tells three cases apart: never given (the socket in the
         // state directory), given as empty text (an empty path, no socket) and given as a path.
         // absolute_path_flag() would not do, as it clears a plain path. For empty text `error`
         // stays unset and the test below lets it through.
         o.control_socket = value.empty()
                                ? std::filesystem::path()
                                : std::filesystem::absolute(value, error);
         if (error) return "--control-socket: " + error.message();
         return std::nullopt;
       }},
      text_flag(
          "--operator-group", "GROUP",
          "members of this group may use the control socket (its file is "
          "then of this group, mode 0660)",
          "none", [](auto& o) -> auto& { return o.operator_group; }),
      text_flag(
          "--metrics-listen", "HOST:PORT",
          "also serve /metrics, /livez and /readyz over plain HTTP, without "
          "authentication, on this loopback address (e.g. 127.0.0.1:9464)",
          "none", [](auto& o) -> auto& { return o.metrics_listen; },
          check_metrics_listen),
      {"--build-command",
       "CMD",
       "build command, split at spaces and run directly, without a shell",
       "\"cargo build --release --offline\", with \"--target TRIPLE\" when "
       "given",
       {},
       [](std::string_view value, ServerOptions& o) -> Error {
         std::istringstream stream{std::string(value)};
         std::vector<std::string> words;
         // Extraction skips runs of white space and knows no quoting: `make \"a b\"` becomes three
         // words, the quotes staying in them. An argument with a space in it needs --build-shell.
         for (std::string word; stream >> word;) words.push_back(word);
         // Blank text must not get through: an empty build_command means the default cargo build,
         // which would then run in place of what was asked for.
         if (words.empty()) return "--build-command needs a command";
         o.build_command = std::move(words);
         return std::nullopt;
       }},
      {"--build-shell",
       "SCRIPT",
       "build command run as /bin/sh -c SCRIPT",
       "",
       {},
       [](std::string_view value, ServerOptions& o) -> Error {
         // Writes the same field as --build-command, so of the two flags the later one on the
         // command line wins.
         o.build_command = {"/bin/sh", "-c", std::string(value)};
         return std::nullopt;
       }},
      text_flag(
          "--profile", "NAME", "artifacts are taken from target/NAME", "",
          [](auto& o) -> auto& { return o.profile; }, check_profile),
      count_flag(
          "--workers", "N",
          "builds running (locally) or followed (on Slurm) at once",
          [](auto& o) -> auto& { return o.workers; }, 1, INT_MAX),
      count_flag(
          "--max-queued", "N", "jobs waiting for a worker",
          [](auto& o) -> auto& { return o.max_queued; }, 1, INT_MAX),
      count_flag(
          "--max-jobs", "N", "jobs whose outcome nobody has read yet",
          [](auto& o) -> auto& { return o.max_jobs; }, 1, INT_MAX),
      count_flag(
          "--client-jobs", "N",
          "jobs of one client (its certificate subject, or the one "
          "anonymous client) whose outcome it has not read",
          [](auto& o) -> auto& { return o.client_jobs; }, 1, INT_MAX),
      count_flag(
          "--client-queue", "N", "jobs of one client waiting for a worker",
          [](auto& o) -> auto& { return o.client_queue; }, 1, INT_MAX),
      count_flag(
          "--client-builds", "N",
          "builds of one client running at once; the queue serves clients "
          "in turn",
          [](auto& o) -> auto& { return o.client_builds; }, 1, INT_MAX),
      size_flag(
          "--max-body", "largest /compile request body however it is framed",
          [](auto& o) -> auto& { return o.max_body; }),
      size_flag(
          "--max-poll-body", "largest /status and /download body",
          [](auto& o) -> auto& { return o.max_poll_body; }),
      size_flag(
          "--max-body-memory",
          "request body bytes held at once across all connections, each "
          "body counted at its declared length (its route's limit when it "
          "declares none); a body over 64K past it is refused with 503, "
          "smaller ones always pass",
          [](auto& o) -> auto& { return o.max_body_memory; }),
      size_flag(
          "--max-unpacked", "total size the files of one upload may unpack to",
          [](auto& o) -> auto& { return o.max_unpacked; }),
      count_flag(
          "--max-entries", "N", "files and directories in one upload",
          [](auto& o) -> auto& { return o.max_entries; }, 1, UINT64_MAX),
      size_flag(
          "--max-artifacts",
          "the files of one build's artifact archive, apparent sizes; more "
          "fails the build",
          [](auto& o) -> auto& { return o.max_artifacts; }),
      seconds_flag(
          "--handshake-timeout", "time to complete the TLS handshake",
          [](auto& o) -> auto& { return o.handshake_timeout; }),
      seconds_flag(
          "--header-timeout",
          "time to send a request's header block, and to wait "
          "between requests on a kept-open connection",
          [](auto& o) -> auto& { return o.header_timeout; }),
      seconds_flag(
          "--body-timeout",
          "time to send a whole request body, and to take a whole "
          "reply",
          [](auto& o) -> auto& { return o.body_timeout; }),
      count_flag(
          "--max-connections", "N",
          "connections open at once; more are closed as they arrive",
          [](auto& o) -> auto& { return o.max_connections; }, 1, INT_MAX),
      seconds_flag(
          "--max-connection-age",
          "a kept-open connection is closed after the first reply past "
          "this age",
          [](auto& o) -> auto& { return o.max_connection_age; }),
      count_flag(
          "--max-connection-requests", "N",
          "requests on one kept-open connection; it is closed after the "
          "reply to the last",
          [](auto& o) -> auto& { return o.max_connection_requests; }, 1,
          INT_MAX),
      count_flag(
          "--request-threads", "N", "requests answered at the same time",
          [](auto& o) -> auto& { return o.request_threads; }, 1, INT_MAX),
      size_flag(
          "--max-log", "build log kept per job",
          [](auto& o) -> auto& { return o.max_log; }),
      seconds_flag(
          "--job-timeout", "wall-clock limit of one build",
          [](auto& o) -> auto& { return o.job_timeout; }),
      seconds_flag(
          "--idle-timeout",
          "a job nobody polls for this long is stopped and removed; once "
          "its outcome has been read, polls no longer renew it",
          [](auto& o) -> auto& { return o.idle_timeout; }),
      seconds_flag(
          "--download-grace",
          "a finished job stays this long after its first whole download, "
          "to be fetched again",
          [](auto& o) -> auto& { return o.download_grace; }),
      text_flag(
          "--executor", "NAME",
          "what runs the builds: local (this machine) or slurm (each "
          "build a Slurm job via sbatch; DIR must be on a file system "
          "every node shares)",
          "", [](auto& o) -> auto& { return o.executor; }, check_executor),
      text_flag(
          "--slurm-partition", "P", "Slurm partition for the builds",
          "the cluster's", [](auto& o) -> auto& { return o.slurm_partition; }),
      text_flag(
          "--slurm-account", "A", "Slurm account charged", "the user's",
          [](auto& o) -> auto& { return o.slurm_account; }),
      size_flag(
          "--slurm-mem", "memory per build",
          [](auto& o) -> auto& { return o.slurm_mem; }),
      count_flag(
          "--slurm-cpus", "N", "CPUs per build",
          [](auto& o) -> auto& { return o.slurm_cpus; }, 1, INT_MAX),
      absolute_path_flag(
          "--slurm-program", "PATH",
          "brax_server on the nodes, which runs each build in "
          "the same sandbox as a local one",
          "this program's own path",
          [](auto& o) -> auto& { return o.slurm_program; }, false),
      {"--sandbox", "MODE",
       "bwrap: every build in bubblewrap as the build user, in its own "
       "mount, PID, IPC, UTS and network namespaces, only its job directory "
       "writable; none: builds run as the server's user, unconfined (for "
       "hosts without user namespaces; warns)",
       "",
       [](const ServerOptions& o) -> std::string {
         // These are the words the reader below accepts, so the default can be given back as a
         // value.
         return o.sandbox.mode == SandboxMode::kNone ? "none" : "bwrap";
       },
       [](std::string_view value, ServerOptions& o) -> Error {
         // The last branch returns before anything is assigned, so an unknown mode leaves the
         // sandbox setting as it was.
         if (value == "bwrap")
           o.sandbox.mode = SandboxMode::kBubblewrap;
         else if (value == "none")
           o.sandbox.mode = SandboxMode::kNone;
         else
           return "--sandbox is bwrap or none, not " + quoted(value);
         return std::nullopt;
       }},
      text_flag(
          "--build-user", "NAME",
          "the unprivileged users builds run as when the server runs as "
          "root: NAME-1, NAME-2, ... (one per build at once), else NAME "
          "alone",
          "", [](auto& o) -> auto& { return o.sandbox.build_user; },
          check_build_user),
      switch_flag(
          "--build-network",
          "let builds reach the network (default: loopback only)",
          [](auto& o) -> auto& { return o.sandbox.network; }, true),
      count_flag(
          "--build-processes", "N", "tasks of one build, threads included",
          [](auto& o) -> auto& { return o.sandbox.limits.processes; }, 1,
          INT_MAX),
      size_flag(
          "--build-memory", "memory of one build",
          [](auto& o) -> auto& { return o.sandbox.limits.memory; }),
      seconds_flag(
          "--build-cpu", "CPU time of one build",
          [](auto& o) -> auto& { return o.sandbox.limits.cpu; }),
      size_flag(
          "--build-disk",
          "disk one build may fill under its job directory, and its "
          "largest file",
          [](auto& o) -> auto& { return o.sandbox.limits.disk; }),
      size_flag(
          "--disk-budget",
          "disk all kept jobs may reserve together: an upload reserves what "
          "its files take until its job is gone",
          [](auto& o) -> auto& { return o.disk_budget; }),
      [] {
        // Built in a lambda called on the spot, because the entry from size_flag() has to be
        // altered before it joins the list.
        ServerFlag flag = size_flag(
            "--client-disk",
            "disk one client's kept jobs and uploads may reserve of the "
            "budget, finished jobs included until they are gone",
            [](auto& o) -> auto& { return o.client_disk; });
        // The field's default of 0 stands for a share worked out from the budget, 8G for a budget
        // of 32G. Shown as a size it would read 0, which this flag's own reader refuses, so the
        // note takes its place.
        flag.default_note = "a quarter of --disk-budget";
        // Emptied so that code going through the shown defaults skips this flag instead of reading
        // back a 0.
        flag.show = {};
        return flag;
      }(),
      size_flag(
          "--min-free-disk",
          "free space kept on the state directory's file system; below it "
          "uploads are refused",
          [](auto& o) -> auto& { return o.min_free_disk; }),
      switch_flag(
          "--quiet", "no line per request on standard output",
          [](auto& o) -> auto& { return o.log_requests; }, false),
      {"--help", "", "this text", "", {}, {}},
  };
  // "-" marks a default that needs no words: there is none.
  for (ServerFlag& flag : flags)
    if (flag.default_note == "-") flag.default_note.clear();
  // Clearing the \"-\" notes has to wait until the entries exist, because text_flag() takes an
  // empty note as the sign to show the field. A cleared entry has neither note nor show function,
  // and flag_default() returns empty text for it.
  return flags;
}

}  // namespace

// The table is a function-local static: it is made on the first call, once even if several threads
// arrive together, and does not change afterwards. References and pointers into it hold until the
// program ends.
const std::vector<ServerFlag>& server_flags() {
  static const std::vector<ServerFlag> flags = make_server_flags();
  return flags;
}

// Finds an entry by its exact name, dashes included, or returns null for an unknown one; the
// pointer leads into the shared table and is not the caller's to free. --help is found like any
// other, but its entry has no function to apply, so a caller has to deal with it before applying a
// value.
const ServerFlag* find_server_flag(std::string_view name) {
  for (const ServerFlag& flag : server_flags())
    if (flag.name == name) return &flag;
  return nullptr;
}

// Prefers the note to the value. Without a note it shows the field of a freshly made
// ServerOptions, so the initialisers in the struct are the one place where such a default is set.
// Switches and repeatable flags have neither and give empty text.
std::string flag_default(const ServerFlag& flag) {
  if (!flag.default_note.empty()) return flag.default_note;
  if (flag.show) return flag.show(ServerOptions{});
  return "";
}

// Writes a byte count with the largest suffix that divides it exactly, so that read_size() gets
// the same number back. 256 << 20 is no multiple of 1G but one of 1M, hence `256M`; 1 << 40
// becomes `1024G`, there being no larger suffix.
std::string size_text(std::uint64_t bytes) {
  constexpr std::pair<int, char> kSuffixes[] = {
      {30, 'G'}, {20, 'M'}, {10, 'K'}};
  for (const auto& [shift, suffix] : kSuffixes) {
    const std::uint64_t unit = std::uint64_t{1} << shift;
    // Zero is left out because it is a multiple of every unit and would come out as `0G`; it falls
    // through to a plain `0`.
    if (bytes != 0 && bytes % unit == 0)
      return std::to_string(bytes / unit) + suffix;
  }
  return std::to_string(bytes);
}

}  // namespace brax::server
