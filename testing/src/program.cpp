// Running a program of the build on a prepared standard input.
#include "testing/program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "os/env.h"

namespace hvtest {

std::string runWithInput(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input, const std::string& dir, int* code,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  // The files are named after the program, so a second run in the same directory overwrites those
  // of the first.
  const std::string in = dir + "/" + program + ".stdin", out = dir + "/" + program + ".stdout";
  // The temporary stream closes at the end of this statement, so the input is written out before
  // the child opens it.
  std::ofstream(in) << input;
  const std::string path = os::env::get("HALVERN_BIN").value_or(".") + "/" + program;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  os::env::Block block = os::env::Block::current();
  // Changes a copy of the environment: the child sees these values, the calling process does not.
  for (const auto& [name, value] : env) block.set(name, value);
  std::vector<std::string> entries = block.entries();
  std::vector<char*> envp;
  // The pointers lead into entries, which must stay unchanged until posix_spawn has returned.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  // Only descriptors 0 and 1 are redirected; the child's error output goes where the caller's
  // goes.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // Stays -1 when the program could not be started or was ended by a signal.
  if (code) *code = -1;
  // code is tested last, so that the child is waited for and reaped even when the caller passes
  // null.
  if (started == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && code)
    *code = WEXITSTATUS(status);
  std::ifstream f(out);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace hvtest
