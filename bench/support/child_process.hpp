#pragma once
// Starts a peer or the program itself as a child of a benchmark: an argument vector (no shell),
// the benchmark's environment plus some entries, standard input from /dev/null and standard
// output and error into files, so no pipe reader slows the child down.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace welmora {

// The child's process id; exits the benchmark when the program cannot be started.
pid_t spawnChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment, const std::filesystem::path& output,
                 const std::filesystem::path& errorOutput);

}  // namespace welmora
