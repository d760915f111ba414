// The runtime binding: hvrt loaded for one call, its remembered partition reset before it.
#include "rtbind.h"

#include "os/dl.h"
#include "os/env.h"

namespace {
// One loaded hvrt for the length of one call.
class Runtime {
 public:
  Runtime() { ok_ = os::dl::Library::load("hvrt.dll", lib_) == os::err::kOk; }
  ~Runtime() {
    if (ok_) lib_.unload();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <class F>
  F* get(const char* name) const {
    return ok_ ? reinterpret_cast<F*>(lib_.symbol(name)) : nullptr;
  }
  // A loaded hvrt keeps the partition it read first; it has to read the one selected now.
  void resetPartition() const {
    if (auto* reset = get<void()>("hvResetPartition")) reset();
  }
  bool selectComponent(int component) const {
    auto* solution = get<void(int, int)>("SetSolution");
    if (!solution) return false;
    resetPartition();
    solution(component, 1);
    return true;
  }

 private:
  os::dl::Library lib_;
  bool ok_ = false;
};
}  // namespace

void SelectPartition(const std::string& partition) {
  // The platform's variable wins over the suite's in hvrt; only the suite's one is ours to set.
  os::env::unset("QUILLOPARTITION");
  os::env::set("HVQUILLOPARTITION", partition.empty() ? "0" : partition);
}

bool RtGetParamInt(int component, const char* name, const char* section, int& out) {
  Runtime rt;
  auto* f = rt.get<int(const char*, int*, const char*)>("GetParamInt");
  if (!f || !rt.selectComponent(component)) return false;
  int value = out;
  if (f(name, &value, section) != 1) return false;
  out = value;
  return true;
}

bool RtGetParamString(int component, const char* name, const char* section, std::string& out) {
  Runtime rt;
  auto* f = rt.get<int(const char*, char*, const char*)>("GetParamString");
  if (!f || !rt.selectComponent(component)) return false;
  char buf[257] = "";
  if (f(name, buf, section) != 1) return false;
  buf[sizeof buf - 1] = '\0';
  out = buf;
  return true;
}

bool RtSetParamInt(int component, const char* name, int value, const char* section) {
  Runtime rt;
  auto* f = rt.get<int(const char*, int, const char*)>("SetParamInt");
  if (!f || !rt.selectComponent(component)) return false;
  return f(name, value, section) == 1;
}

bool RtIsPartitioned() {
  Runtime rt;
  auto* f = rt.get<int(int*)>("IsPartitioned");
  if (!f) return false;
  rt.resetPartition();
  int scratch = 0;
  return f(&scratch) == 1;
}

long RtGetNumberOfPartitions() {
  Runtime rt;
  auto* f = rt.get<std::uint32_t()>("GetNumberOfPartitions");
  if (!f) return -1;
  rt.resetPartition();
  return static_cast<long>(f());
}
