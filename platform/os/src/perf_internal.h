// Internals of the performance data shared by its units: the objects as sources of samples, the samplers'
// catalogue and the registry that adds the provided and published objects to it.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/perf.h"

namespace os::perf::detail {
enum class Kind { Raw, PerSec, Percent };
struct Counter {
  std::string name;
  Kind kind;
};
struct Instance {
  std::string name;
  std::vector<double> values;
  double base = 0;  // denominator of the percentage counters (ticks, or elapsed time in the counters' unit)
};
struct Snapshot {
  std::vector<Instance> instances;
  double seconds = 0;  // real monotonic time of the sample
};
struct Source {
  std::string name;
  std::vector<Counter> counters;
  bool hasInstances = false;
  std::function<Snapshot()> sample;
};

// Kernel counters advance in real time, so samples are timed with the real monotonic clock, not the layer's
// (possibly scaled) one.
double monotonicSeconds();
std::string readAll(const std::string& path);
// The blanks that separate fields: those of the kernel's tables, and of a list of object indexes.
inline constexpr std::string_view kBlanks = " \t\n\v\f\r";
// The number a text starts with; 0 when it starts with none.
double num(const std::string& s);

// The objects sampled from the kernel, in their fixed order.
const std::vector<Source>& catalogue();
// The catalogue, then provided and published objects sorted by name.
std::vector<Source> allSources();
// The source of that name (ASCII case folded) in `all`; null when none.
const Source* findSource(const std::vector<Source>& all, std::string_view name);
}  // namespace os::perf::detail
