// The seeded random-operation check of a mounted folder: `run` drives ordinary POSIX calls on the
// mount against a model file system in memory and writes the model, once every file is closed,
// as a plain folder tree; `verify` compares what the service holds (through the native client,
// after the mount has ended) with that tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qoz::randomops {

struct RunSettings {
  std::filesystem::path mount;      // the mounted folder (its content is the test's own)
  std::filesystem::path model_out;  // where the model is written at the end (must not exist)
  std::uint64_t seed = 1;
  std::uint64_t operations = 1000;
  // Every this many operations the whole tree is compared (the touched entries always are).
  std::uint64_t full_check_every = 25;
  // Fault injection: the emulator's control endpoint ("http://127.0.0.1:PORT") and the chance
  // that a fault rule is armed before an operation. Empty endpoint: no faults.
  std::string control_url;
  double fault_rate = 0.0;
  // The service's name of an object read, for faults that cut read bodies short.
  std::string read_operation = "GetObject";
  // Unlink only files no handle holds open.
  bool no_unlink_open = false;
};

// 0 when the mount followed the model throughout; otherwise 1, with the seed and the step in the
// message on standard error.
int run(const RunSettings& settings);

struct VerifySettings {
  std::string source;   // the mount source as the program was given it ("/qoz/bucket")
  std::string options;  // the -o text the program was given (endpoint, keys, ...)
  std::filesystem::path model;
  std::string label;  // names the run in messages (seed, back end)
};

// 0 when every object under the source equals the model tree (and nothing else is stored).
int verify(const VerifySettings& settings);

}  // namespace qoz::randomops
