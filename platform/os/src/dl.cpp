/*
 * Loads shared libraries by portable or Windows-style names and looks up symbols in them. The
 * requested name is first rewritten to a lib*.so file name, then turned into an ordered list of
 * candidate paths, and dlopen is tried on each until one succeeds. The resulting Library owns that
 * single handle until it is unloaded, moved from, reloaded or destroyed. A failed load leaves it
 * without a handle but with a message to report.
 */
#include "os/dl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <vector>

#include "os/root.h"
#include "os/text.h"

namespace os::dl {
namespace {
bool endsWithI(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::asciiEqual(s.substr(s.size() - suffix.size()), suffix);
}

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file `name` in `dir`: exact first, else a case-insensitive match.
std::string inDir(const std::string& dir, const std::string& name) {
  std::string exact = dir + "/" + name;
  if (isFile(exact)) return exact;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* de = ::readdir(d)) {
    // Keeping the smallest matching name makes the choice independent of the order in which
    // readdir returns entries.
    if (text::asciiEqual(de->d_name, name) && (found.empty() || std::string(de->d_name) < found))
      found = de->d_name;
  }
  ::closedir(d);
  if (found.empty() || !isFile(dir + "/" + found)) return {};
  return dir + "/" + found;
}
}  // namespace

// Turns "dir/Foo.dll" into "dir/libFoo.so". A file name that already starts with lib and contains
// .so, such as "libz.so.1", comes back unchanged, so its version suffix survives.
std::string mapName(std::string_view name) {
  std::string dir, file(name);
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) {
    dir = std::string(name.substr(0, slash + 1));
    file = std::string(name.substr(slash + 1));
  }
  if (file.size() > 3 && text::asciiEqual(std::string_view(file).substr(0, 3), "lib") &&
      file.find(".so") != std::string::npos)
    return dir + file;
  if (endsWithI(file, ".dll")) file.resize(file.size() - 4);
  if (endsWithI(file, ".so")) file.resize(file.size() - 3);
  return dir + "lib" + file + ".so";
}

Library::~Library() {
  if (handle_) ::dlclose(handle_);
}

Library::Library(Library&& o) noexcept
    : handle_(o.handle_), path_(std::move(o.path_)), error_(std::move(o.error_)) {
  // With the source's handle cleared there is still one owner, and the library is closed once.
  o.handle_ = nullptr;
}

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    if (handle_) ::dlclose(handle_);
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    error_ = std::move(o.error_);
    o.handle_ = nullptr;
  }
  return *this;
}

Result Library::load(std::string_view name, Library& out) {
  // Assigning an empty Library closes whatever out held before and drops its old error text.
  out = Library();
  std::string mapped = mapName(name);
  std::vector<std::string> candidates;
  auto slash = mapped.rfind('/');
  if (slash != std::string::npos) {
    // For "/libx.so" the slash is at 0 and substr(0, 0) would give an empty directory, so one
    // character is kept to get "/".
    std::string found = inDir(mapped.substr(0, slash == 0 ? 1 : slash), mapped.substr(slash + 1));
    if (!found.empty()) candidates.push_back(found);
  } else {
    std::string bin = root::binDir();
    for (const std::string& dir : {root::libDir(), bin + "/../lib", bin}) {
      std::string found = inDir(dir, mapped);
      if (!found.empty()) candidates.push_back(found);
    }
    candidates.push_back(mapped);  // the system search
  }
  for (const auto& c : candidates) {
    ::dlerror();
    void* h = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
      out.handle_ = h;
      out.path_ = c;
      out.error_.clear();
      return err::kOk;
    }
    const char* e = ::dlerror();
    // The first message is kept: when a file found in our own directories fails to load, its
    // reason is not replaced by that of the later system search.
    if (out.error_.empty() && e) out.error_ = e;
  }
  if (out.error_.empty()) out.error_ = mapped + ": not found";
  err::setLast(err::kNotFound);
  return err::kNotFound;
}

void* Library::symbol(std::string_view name) const {
  if (!handle_) {
    err::setLast(err::kInvalidHandle);
    return nullptr;
  }
  ::dlerror();
  void* s = ::dlsym(handle_, std::string(name).c_str());
  if (!s) err::setLast(err::kSymbolNotFound);
  return s;
}

std::string Library::loadError() const {
  return error_;
}

bool Library::unload() {
  if (!handle_) return false;
  ::dlclose(handle_);
  handle_ = nullptr;
  // dlclose only drops one reference. RTLD_NOLOAD returns a handle only if the library is still in
  // memory, so false here means that something else keeps it loaded.
  void* still = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still) {
    ::dlclose(still);
    return false;
  }
  return true;
}
}  // namespace os::dl
