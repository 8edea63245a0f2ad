// The command line: the mount form `qoz-fsp SOURCE MOUNTPOINT [-c F] [-o LIST] [-f]`
// and `qoz-fsp unmount --mount Z: [--timeout-seconds N]`. Parsing never touches the process: it
// returns either the parsed record or what the process should print and its exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config/mount_config.hpp"

namespace qoz::app {

struct UnmountArgs {
  std::string mount;  // "Z:", upper case
  std::uint64_t timeout_seconds = 120;
};

struct Cli {
  fs::MountArgs mount;
  std::optional<UnmountArgs> unmount;  // set for the unmount subcommand
  // A background worker reads its -o text from this inherited descriptor (hidden option).
  std::optional<int> options_fd;
};

// A refusal (exit code 2, text for stderr) or a help request (exit code 0, text for stdout).
struct CliExit {
  int code = 0;
  std::string out;
  std::string err;
};

// args[0] is the program name as started; it names the program in the usage line.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace qoz::app
