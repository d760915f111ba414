// Stands in for a program that an action starts: appends one line to the file $HV_RECORD_FILE with its own
// name, each argument in brackets, and the values of the environment variables that $HV_RECORD_ENV names
// (separated by ","), so tests see exactly what the program received.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* file = std::getenv("HV_RECORD_FILE");
  if (!file || !*file) return 2;
  std::string name = argv[0];
  if (std::size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string line = name;
  for (int i = 1; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
  if (const char* names = std::getenv("HV_RECORD_ENV")) {
    std::string list = names;
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t comma = list.find(',', start);
      std::string var = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!var.empty()) {
        const char* value = std::getenv(var.c_str());
        line += " " + var + "=" + (value ? std::string("{") + value + "}" : std::string("unset"));
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  FILE* f = std::fopen(file, "a");
  if (!f) return 1;
  std::fprintf(f, "%s\n", line.c_str());
  return std::fclose(f) == 0 ? 0 : 1;
}
