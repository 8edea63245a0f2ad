// random_ops run|verify: the seeded random-operation check of a mounted folder (random_ops.hpp).
// The mount options, which hold the keys, are read from a file rather than the command line.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tests/mount/random_ops/random_ops.hpp"

int main(int argc, char** argv) {
  CLI::App app{"seeded random operations on a mounted folder, and the service compared with the model"};
  app.require_subcommand(1);

  qoz::randomops::RunSettings run;
  auto* run_cmd = app.add_subcommand("run", "operations on the mount, compared with the model after each");
  run_cmd->add_option("--mount", run.mount, "the mounted folder")->required();
  run_cmd->add_option("--model-out", run.model_out, "where the final model is written")->required();
  run_cmd->add_option("--seed", run.seed, "seed of the operation sequence")->required();
  run_cmd->add_option("--operations", run.operations, "number of operations");
  run_cmd->add_option("--full-check-every", run.full_check_every, "compare the whole tree every N operations");
  run_cmd->add_option("--fault-control", run.control_url, "emulator control endpoint (faults on)");
  run_cmd->add_option("--read-operation", run.read_operation, "the service's name of an object read (cut-body faults)");
  run_cmd->add_flag("--no-unlink-open", run.no_unlink_open, "unlink only files that are not open");
  run_cmd->add_option("--fault-rate", run.fault_rate, "chance of a fault before an operation")->check(CLI::Range(0.0, 1.0));

  qoz::randomops::VerifySettings verify;
  std::string options_file;
  auto* verify_cmd = app.add_subcommand("verify", "the service compared with a run's model");
  verify_cmd->add_option("--source", verify.source, "the mount source")->required();
  verify_cmd->add_option("--options-file", options_file, "file holding the mount's -o text")->required();
  verify_cmd->add_option("--model", verify.model, "the model a run wrote")->required();
  verify_cmd->add_option("--label", verify.label, "names the run in messages");

  CLI11_PARSE(app, argc, argv);
  if (run_cmd->parsed()) return qoz::randomops::run(run);

  std::ifstream in(options_file);
  if (!in) {
    std::cerr << "cannot read " << options_file << '\n';
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  verify.options = text.str();
  while (!verify.options.empty() && (verify.options.back() == '\n' || verify.options.back() == '\r')) {
    verify.options.pop_back();
  }
  return qoz::randomops::verify(verify);
}
