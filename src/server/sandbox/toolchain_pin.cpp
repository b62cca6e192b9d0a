/*
 * Gathers what a project pins and weighs it against the compilers on offer. read_project_pins
 * tries two toolchain file names, takes the root manifest's inheritable version, then walks the
 * tree and hands each manifest to read_rust_version. choose_toolchain touches no files: it finds
 * the highest version needed, lets a channel select an index, checks that index against the need,
 * and last checks components and targets. A step that fails fills `refusal` and returns at once,
 * so look at it before using the index.
 */
#include "server/sandbox/toolchain_pin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/file_descriptor.h"
#include "common/text.h"
#include "common/toml_library.h"
#include "server/sandbox/beneath.h"

namespace brax::server {
namespace {

// Larger toolchain files and manifests are not read for their pins.
constexpr off_t kLargestFile = 1 << 20;

// A version as Rust writes them: 1, 1.80 or 1.80.1, and a release's
// pre-release part ("1.87.0-nightly") apart.
struct Version {
  std::array<std::uint64_t, 3> parts{};
  int given = 0;  // how many parts were written
  std::string pre_release;
};

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  // Cut off before the numbers are read, so that dots in the pre-release do not count as parts:
  // "1.87.0-beta.2" gives 1, 87, 0 and "beta.2".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  while (version.given < 3) {
    const std::size_t dot = text.find('.');
    const std::optional<std::uint64_t> part =
        parse_decimal(text.substr(0, dot), 1'000'000);
    if (!part) return std::nullopt;
    version.parts[version.given++] = *part;
    if (dot == std::string_view::npos) return version;
    text = text.substr(dot + 1);
  }
  // Three parts were read and a dot still followed, as in 1.80.0.1.
  return std::nullopt;
}

// a < b, parts not written counting as 0.
bool older(const Version& a, const Version& b) { return a.parts < b.parts; }

// Whether `release` is what `pin` names: the parts the pin writes agree.
bool matches(const Version& pin, const Version& release) {
  // A pin of 1.96 has `given` 2, so the third number is not compared and both 1.96.0 and 1.96.1
  // agree with it.
  for (int i = 0; i < pin.given; ++i)
    if (pin.parts[i] != release.parts[i]) return false;
  // A pre-release on either side rules out a match, even when both write the same one.
  return pin.pre_release.empty() && release.pre_release.empty();
}

// A node that is missing or not an array gives an empty list, and elements that are not strings
// are passed over.
std::vector<std::string> strings_of(
    const toml::node_view<const toml::node>& node) {
  std::vector<std::string> values;
  if (const toml::array* array = node.as_array())
    for (const toml::node& element : *array)
      if (const auto* text = element.as_string()) values.push_back(text->get());
  return values;
}

// The contents of the regular file `name` in the open directory
// `directory_fd`, when it is one of at most kLargestFile bytes.
std::optional<std::string> read_small_file(int directory_fd,
                                           const std::string& name) {
  // Without O_NONBLOCK, opening a FIFO in the project would wait for a writer. fstat then looks at
  // the open descriptor, so the file checked is the one that is read.
  const FileDescriptor file =
      open_beneath(directory_fd, name, O_RDONLY | O_NONBLOCK);
  struct stat status;
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 ||
      !S_ISREG(status.st_mode) || status.st_size > kLargestFile)
    return std::nullopt;
  Bytes contents;
  if (read_to_end(file.get(), contents) != 0) return std::nullopt;
  return std::string(as_text(ByteView(contents)));
}

// "rustc 1.85.0" for one toolchain; "rustc 1.85.0 and 1.63.0" for several.
std::string offered_text(const std::vector<Toolchain>& offered) {
  std::string text = "rustc ";
  for (std::size_t i = 0; i < offered.size(); ++i) {
    // Three releases read "rustc 1.96.0, 1.80.0 and 1.63.0": only the last is joined by "and".
    if (i > 0) text += i + 1 == offered.size() ? " and " : ", ";
    text += offered[i].release;
  }
  return text;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : ", ") + word;
  return text.empty() ? "none" : text;
}

// rustup's older names of some components.
std::string component_name(std::string name) {
  if (name.ends_with("-preview")) name.resize(name.size() - 8);
  return name;
}

// The channel without a host triple after it: "1.80.0-x86_64-unknown-..."
// and "stable-x86_64-..." name the channel before it. A date stays with its
// channel ("nightly-2024-05-01").
std::string channel_without_host(const std::string& channel) {
  const std::size_t dash = channel.find('-');
  if (dash == std::string::npos) return channel;
  const std::string rest = channel.substr(dash + 1);
  // What follows the first dash decides: "x86_64-unknown-linux-gnu" holds "-linux" and is cut off,
  // "2024-05-01" holds none of these and stays.
  if (rest.find("-linux") != std::string::npos ||
      rest.find("-unknown-") != std::string::npos ||
      rest.find("-apple-") != std::string::npos ||
      rest.find("-pc-") != std::string::npos)
    return channel.substr(0, dash);
  return channel;
}

}  // namespace

// Text it cannot use sets `fault` and leaves the other fields but `file` empty; choose_toolchain
// turns that into a refusal instead of ignoring the file.
ToolchainFile read_toolchain_file(std::string_view file,
                                  std::string_view text) {
  ToolchainFile result;
  result.file = std::string(file);
  // Trimmed first, so that the newline ending a one-line file is not taken for the line break that
  // marks TOML below.
  const std::string_view trimmed = trim_white_space(text);
  // The older form: the channel alone on one line.
  if (file == "rust-toolchain" && !trimmed.empty() &&
      trimmed.find_first_of("=[\n") == std::string_view::npos) {
    result.channel = std::string(trimmed);
    return result;
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    result.fault = std::string(file) + " is not valid TOML (line " +
                   std::to_string(parsed.error().source().begin.line) + ": " +
                   std::string(parsed.error().description()) + ")";
    return result;
  }
  const toml::table& root = parsed.table();
  const auto toolchain = root["toolchain"];
  if (!toolchain.is_table()) {
    result.fault = std::string(file) + " has no [toolchain] table";
    return result;
  }
  // A channel that is missing or not a string stays empty, which choose_toolchain takes as no
  // channel pinned, though components and targets still count.
  if (const auto* channel = toolchain["channel"].as_string())
    result.channel = channel->get();
  if (const auto* path = toolchain["path"].as_string())
    result.path = path->get();
  result.components = strings_of(toolchain["components"]);
  result.targets = strings_of(toolchain["targets"]);
  return result;
}

std::string workspace_rust_version(std::string_view manifest_text) {
  toml::parse_result parsed = toml::parse(manifest_text);
  if (!parsed) return "";
  // Indexing through an absent key gives an empty view, so no level needs a check of its own.
  if (const auto* version =
          parsed.table()["workspace"]["package"]["rust-version"].as_string())
    return version->get();
  return "";
}

std::optional<VersionNeed> read_rust_version(
    std::string_view manifest_text, std::string_view workspace_version) {
  toml::parse_result parsed = toml::parse(manifest_text);
  if (!parsed) return std::nullopt;
  const auto package = parsed.table()["package"];
  if (!package.is_table()) return std::nullopt;
  VersionNeed need;
  if (const auto* name = package["name"].as_string())
    need.package = name->get();
  const auto version = package["rust-version"];
  // Either a string or a table whose `workspace` is true; the dotted and the inline spelling parse
  // to the same table. Inheriting from a root without a version yields nothing.
  if (const auto* text = version.as_string()) {
    need.version = text->get();
  } else if (const auto* inherited = version["workspace"].as_boolean();
             inherited && inherited->get() && !workspace_version.empty()) {
    need.version = std::string(workspace_version);
  } else {
    return std::nullopt;
  }
  return need;
}

ProjectPins read_project_pins(const std::filesystem::path& project) {
  ProjectPins pins;
  const FileDescriptor top = open_directory(project.string());
  if (top.get() < 0) return pins;
  // rustup reads rust-toolchain when both are there.
  for (const char* name : {"rust-toolchain", "rust-toolchain.toml"}) {
    const std::optional<std::string> text = read_small_file(top.get(), name);
    // A file that cannot be read counts as absent and the next name is tried; one that was read
    // ends the search even if its content is faulty.
    if (!text) continue;
    pins.has_toolchain_file = true;
    pins.toolchain_file = read_toolchain_file(name, *text);
    break;
  }
  const std::optional<std::string> root_manifest =
      read_small_file(top.get(), "Cargo.toml");
  // Read before the walk, since a member that inherits its version may be the first manifest the
  // walk meets.
  const std::string inherited =
      root_manifest ? workspace_rust_version(*root_manifest) : "";
  walk_beneath(top.get(), [&](int parent, const std::string& name,
                              const std::string& relative,
                              const struct stat& status) {
    // Compares the whole relative path, so only the top `target` is left out; a/target is still
    // searched.
    if (S_ISDIR(status.st_mode)) return relative != "target";
    if (name != "Cargo.toml" || !S_ISREG(status.st_mode)) return false;
    const std::optional<std::string> text = read_small_file(parent, name);
    if (!text) return false;
    if (std::optional<VersionNeed> need = read_rust_version(*text, inherited)) {
      need->manifest = relative;
      pins.rust_versions.push_back(std::move(*need));
    }
    return false;
  });
  // The walk's order is the directory's; a stable order for the messages.
  std::sort(pins.rust_versions.begin(), pins.rust_versions.end(),
            [](const VersionNeed& a, const VersionNeed& b) {
              return a.manifest < b.manifest;
            });
  return pins;
}

ToolchainChoice choose_toolchain(const ProjectPins& pins,
                                 const std::vector<Toolchain>& offered) {
  // Starts at index 0, the default, and moves only for a pin or a version need.
  ToolchainChoice choice;
  // Without a compiler that said its version, nothing can be compared.
  if (offered.empty() || offered.front().release.empty()) return choice;
  std::vector<Version> releases;
  // Keeps the indices in step with `offered`: a release that cannot be parsed stands as 0.0.0,
  // which fails any need above that.
  for (const Toolchain& toolchain : offered)
    releases.push_back(parse_version(toolchain.release).value_or(Version{}));
  const std::string have = "this server has " + offered_text(offered);

  // The newest rust-version asked for, and by whom.
  std::optional<Version> needed;
  const VersionNeed* needer = nullptr;
  for (const VersionNeed& need : pins.rust_versions) {
    const std::optional<Version> version = parse_version(need.version);
    if (!version) {
      choice.refusal = need.manifest + " has rust-version \"" + need.version +
                       "\", which is not a version";
      return choice;
    }
    // Only a strictly newer version replaces the need, so among equal ones the first manifest in
    // the list is named.
    if (!needed || older(*needed, *version)) {
      needed = version;
      needer = &need;
    }
  }
  const auto meets_need = [&](std::size_t i) {
    return !needed || !older(releases[i], *needed);
  };

  // Without a toolchain file this is the empty default, and the component and target loops at the
  // end have nothing to check.
  const ToolchainFile& file = pins.toolchain_file;
  // Once true, the rust-version check below may refuse but no longer switch compilers. The stable
  // channel leaves it false unless a toolchain bears that name.
  bool pinned = false;
  if (pins.has_toolchain_file) {
    if (!file.fault.empty()) {
      choice.refusal = file.fault;
      return choice;
    }
    if (!file.path.empty()) {
      choice.refusal =
          file.file + " names the toolchain at " + file.path + "; " + have;
      return choice;
    }
    const std::string channel = channel_without_host(file.channel);
    // Compared with the channel as written, and before it is read as a version, so a name wins
    // over a release. The empty name must be skipped: a file without a channel would otherwise
    // match the default and count as pinned.
    const auto named = std::find_if(
        offered.begin(), offered.end(), [&](const Toolchain& toolchain) {
          return !toolchain.name.empty() && toolchain.name == file.channel;
        });
    if (named != offered.end()) {
      choice.toolchain = static_cast<std::size_t>(named - offered.begin());
      pinned = true;
    } else if (const std::optional<Version> pin = parse_version(channel)) {
      pinned = true;
      std::optional<std::size_t> exact;
      std::optional<std::size_t> newer;
      // Finds the first match and, failing that, the lowest stable release above the pin. For
      // 1.60.0 against 1.96.0 and 1.63.0, `newer` is first 0, then 1.
      for (std::size_t i = 0; i < offered.size(); ++i) {
        if (matches(*pin, releases[i])) {
          if (!exact) exact = i;
        } else if (releases[i].pre_release.empty() &&
                   older(*pin, releases[i]) &&
                   (!newer || older(releases[i], releases[*newer]))) {
          newer = i;
        }
      }
      if (exact) {
        choice.toolchain = *exact;
      } else if (newer) {
        choice.toolchain = *newer;
        choice.note = file.file + " pins " + file.channel +
                      "; this server builds with " + offered[*newer].release;
      } else {
        choice.refusal = file.file + " pins " + file.channel + "; " + have;
        return choice;
      }
    } else if (!channel.empty() && channel != "stable") {
      choice.refusal =
          file.file + " asks for the " + file.channel + " channel; " + have;
      return choice;
    }
  }

  // Comes after the channel, as a pinned compiler can itself be too old: a pin of 1.63 with
  // rust-version 1.70 is refused here.
  if (!meets_need(choice.toolchain)) {
    // `needer` is set here: meets_need fails only when there is a need, and both are assigned
    // together.
    const std::string asked =
        (needer->package.empty()
             ? needer->manifest
             : needer->package + " (" + needer->manifest + ")") +
        " needs rust-version " + needer->version;
    // Unpinned, the oldest offered toolchain that meets it builds.
    std::optional<std::size_t> fit;
    if (!pinned)
      for (std::size_t i = 0; i < offered.size(); ++i)
        if (meets_need(i) && releases[i].pre_release.empty() &&
            (!fit || older(releases[i], releases[*fit])))
          fit = i;
    if (!fit) {
      choice.refusal = asked + "; " +
                       (pinned ? file.file + " picks rustc " +
                                     offered[choice.toolchain].release
                               : have);
      return choice;
    }
    choice.toolchain = *fit;
  }

  // Checked last, against the compiler finally chosen, because components and targets differ
  // between toolchains. A missing one refuses the build; no other toolchain is tried for it.
  const Toolchain& chosen = offered[choice.toolchain];
  for (const std::string& component : file.components) {
    const std::string wanted = component_name(component);
    if (std::find(chosen.components.begin(), chosen.components.end(), wanted) ==
        chosen.components.end()) {
      // Quotes the component as the project wrote it, "-preview" included, though the shortened
      // name was compared.
      choice.refusal = file.file + " asks for the component " + component +
                       "; rustc " + chosen.release + " here has " +
                       joined(chosen.components);
      return choice;
    }
  }
  for (const std::string& target : file.targets) {
    if (std::find(chosen.targets.begin(), chosen.targets.end(), target) ==
        chosen.targets.end()) {
      choice.refusal = file.file + " asks for the target " + target +
                       "; rustc " + chosen.release +
                       " here has the standard library of " +
                       joined(chosen.targets);
      return choice;
    }
  }
  return choice;
}

}  // namespace brax::server
