// Starts an external program with an argument vector (posix_spawn, never a
// shell), feeds it optional standard input, captures its standard output and
// error, and kills it (with its process group) when the timeout passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvr::util {

struct ProcessOptions {
  std::chrono::milliseconds timeout{60'000};
  std::optional<std::filesystem::path> working_directory;
  // Variables set or replaced in the inherited environment.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string standard_input;  // written, then closed
  // Output beyond this many bytes per stream is dropped (the program keeps running).
  std::size_t max_output_bytes = 64 * 1024 * 1024;
};

struct ProcessResult {
  int exit_code = -1;                // -1 when the program ended by a signal
  std::optional<int> signal;         // the signal that ended it
  bool timed_out = false;            // killed because the timeout passed
  std::string standard_output;
  std::string standard_error;

  bool succeeded() const { return !timed_out && !signal && exit_code == 0; }
};

// Runs argv[0] (looked up in PATH when it has no '/') with the arguments
// argv[1..]. Errors only when the program cannot be started (the text names
// it and the system's reason); a non-zero exit or a timeout is a result.
// Thread-safe; blocks until the program has ended.
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options = {});

}  // namespace kvr::util
