// HVUninstall: the terminal front end of the uninstall library. It lists the installed products as a numbered
// tree grouped by partition, lets the administrator check items by number ("ok" removes the checked ones,
// "cancel" or the end of the input quits), confirms, and removes them one by one on a worker thread that
// starts once the progress display is up, then prints a summary of the items removed and failed and of what
// the removals kept or skipped. Questions of the library are asked through the desktop layer's message box
// (with nobody there: No), each under a caption of its own so that a script can answer them apart.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "items.h"
#include "os/clock.h"
#include "os/sync.h"
#include "os/text.h"
#include "os/thread.h"
#include "os/ui.h"
#include "purgecore/purgecore.h"

namespace {
constexpr const char* kCaption = "Halvern Uninstall Utility";
constexpr const char* kQuestionCaption = "Halvern Uninstall Question";
constexpr const char* kNoticeCaption = "Halvern Uninstall Notice";
const char* const kStepRows[] = {"Program Files and Directories...", "MAs and Database Files...",
                                 "Folder Items...", "Program Registry Entries..."};

InstalledItems g_items;
int g_doneRows = 0;
// The library's reports of what it left in place on purpose, and of what it refused to touch.
std::vector<std::string> g_kept, g_skipped;
constexpr std::string_view kKeeping = "Keeping ", kSkipping = "Skipping ";

bool onProduct(const char* name, const char* version, const char* partition, const char* components) {
  g_items.Add(name, version, partition, components);
  return true;
}

// Stage 0 marks every row done, 3 the first two, 4 the first three, others the first.
int rowsDone(int stage) {
  switch (stage) {
    case 0:
      return 4;
    case 3:
      return 2;
    case 4:
      return 3;
    default:
      return 1;
  }
}

// The first sentence of a question: up to the first '.', '?' or '!' that ends the text or stands before a
// blank or line break.
std::string firstSentence(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '.' || c == '?' || c == '!') &&
        (i + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[i + 1]))))
      return text.substr(0, i + 1);
  }
  return text;
}

// A question under its own caption (the general one, ": " and its first sentence), else under the general
// caption, which a script's one line for every question answers.
bool ask(const std::string& text) {
  const std::string own = std::string(kQuestionCaption) + ": " + firstSentence(text);
  os::ui::Answer a =
      os::ui::messageBox(text, own, os::ui::Buttons::YesNo, os::ui::Icon::Question, os::ui::Answer::Cancel);
  if (a != os::ui::Answer::Yes && a != os::ui::Answer::No)
    a = os::ui::messageBox(text, kQuestionCaption, os::ui::Buttons::YesNo, os::ui::Icon::Question,
                           os::ui::Answer::No);
  return a == os::ui::Answer::Yes;
}

bool onProgress(const char* text, std::int32_t percent, std::int32_t stage, std::uint32_t kind) {
  const std::string t = text ? text : "";
  if (kind == 1) {
    if (t.rfind(kKeeping, 0) == 0) g_kept.push_back(t.substr(kKeeping.size()));
    if (t.rfind(kSkipping, 0) == 0) g_skipped.push_back(t.substr(kSkipping.size()));
    const int done = rowsDone(stage);
    for (; g_doneRows < done; ++g_doneRows) std::printf("    done: %s\n", kStepRows[g_doneRows]);
    if (percent != 0)
      std::printf("  %3d%% %s\n", static_cast<int>(percent), t.c_str());
    else
      std::printf("       %s\n", t.c_str());
    std::fflush(stdout);
    os::clock::sleepMs(500);
    return true;
  }
  if (kind == 2) {
    // A question, or a notice that ends the removal; only a question's answer is used.
    const bool yes = ask(t);
    std::printf("  ? %s -> %s\n", t.c_str(), yes ? "yes" : "no");
    return yes;
  }
  os::ui::messageBox(t, kNoticeCaption, os::ui::Buttons::Ok, os::ui::Icon::Warning, os::ui::Answer::Ok);
  std::printf("  ! %s\n", t.c_str());
  return true;
}

void show() {
  std::vector<InstalledItems::Row> rows = g_items.Rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool on = rows[i].item ? rows[i].item->checked : false;
    std::printf("%4zu [%c] %s%s\n", i, on ? 'x' : ' ',
                std::string(static_cast<std::size_t>(rows[i].depth) * 2, ' ').c_str(), rows[i].label.c_str());
  }
  std::printf(
      "%d item(s) checked. Enter a number to check or uncheck it, \"ok\" to remove the checked items, "
      "\"cancel\" to quit.\n",
      g_items.CheckedLeaves());
  std::fflush(stdout);
}

struct Removal {
  std::string report;
  bool removed;
};

// Removes one item: its report text, the heading, the call.
void removeOne(std::vector<Removal>& out, const std::string& group, const CInstalledItem& product,
               const char* component, std::uint32_t pauseMs) {
  const std::string what = component ? component : product.name;
  std::string report = what + " " + product.version;
  if (!group.empty()) report = "Partition " + group + " " + report;
  std::printf(
      "\nHalvern Uninstall is now removing '%s' from your computer. Please wait while each component is "
      "removed.\n",
      group.empty() ? what.c_str() : report.c_str());
  std::fflush(stdout);
  g_doneRows = 0;
  os::clock::sleepMs(pauseMs);
  const bool ok = UninstallProduct(product.name.c_str(), product.version.c_str(), group.c_str(), component,
                                   onProgress, 0);
  out.push_back({report, ok});
}

// The Monitor product's items go first in each group: its removal stops the agent and the Lookout server
// before another product's removal takes a setting or database they read.
std::vector<Removal> removeChecked() {
  std::vector<Removal> done;
  for (const auto& g : g_items.groups()) {
    std::vector<const CInstalledItem*> order;
    for (const auto& p : g->children)
      if (p->name == "Monitor") order.push_back(p.get());
    for (const auto& p : g->children)
      if (p->name != "Monitor") order.push_back(p.get());
    for (const CInstalledItem* p : order) {
      if (!p->children.empty() || !p->checked) {
        for (const auto& c : p->children)
          if (c->checked) removeOne(done, g->name, *p, c->name.c_str(), 500);
      } else {
        removeOne(done, g->name, *p, nullptr, 50);
      }
    }
  }
  return done;
}

int run() {
  std::printf("%s\n", kCaption);
  InitInstalledApps();
  const bool any = EnumInstalledApps(onProduct) && !g_items.empty();
  if (!any) {
    std::printf("You do not have any Halvern applications installed on this machine.\n");
    return 0;
  }
  std::printf("Select the Halvern products that you would like to remove.\n");
  show();
  std::string line;
  bool confirmed = false;
  while (std::getline(std::cin, line)) {
    const std::string word = os::text::asciiLower(os::text::trim(line));
    if (word == "ok") {
      confirmed = true;
      break;
    }
    if (word == "cancel" || word == "q") break;
    bool changed = false;
    for (const std::string& n : os::text::words(word)) {
      char* end = nullptr;
      const unsigned long i = std::strtoul(n.c_str(), &end, 10);
      if (end && *end == '\0' && g_items.Toggle(i)) changed = true;
    }
    if (!changed) std::printf("No such item: %s\n", line.c_str());
    show();
  }
  if (!confirmed) return 0;
  if (g_items.CheckedLeaves() == 0) {
    os::ui::messageBox("No Halvern products were selected for removal. No items were removed.", kCaption,
                       os::ui::Buttons::Ok, os::ui::Icon::Information, os::ui::Answer::Ok);
    std::printf("No Halvern products were selected for removal. No items were removed.\n");
    return 0;
  }
  const os::ui::Answer go = os::ui::messageBox(
      "This process will remove all MA's, Log files, and Program Files that are associated with the products "
      "you "
      "selected. It is highly recommended that you make copies of any files you want to keep. Do you want to "
      "continue removing the selected items?",
      kCaption, os::ui::Buttons::YesNo, os::ui::Icon::Warning, os::ui::Answer::No);
  if (go != os::ui::Answer::Yes) {
    os::ui::messageBox("Uninstall was cancelled. No items were removed.", kCaption, os::ui::Buttons::Ok,
                       os::ui::Icon::Information, os::ui::Answer::Ok);
    std::printf("Uninstall was cancelled. No items were removed.\n");
    return 0;
  }
  // The removals start once the progress display is up.
  os::sync::Event start;
  if (os::sync::Event::create("Uninstall Continue Event", true, false, start) != os::err::kOk) return 1;
  std::vector<Removal> results;
  os::thread::Thread worker;
  os::Result r = os::thread::Thread::start(
      [&](os::thread::StopToken) {
        start.wait(os::sync::kInfinite);
        results = removeChecked();
      },
      {0, "uninstall"}, worker);
  if (r != os::err::kOk) return 1;
  std::printf("Removing Selected Halvern Products\n");
  std::fflush(stdout);
  start.set();
  worker.join(os::sync::kInfinite);

  bool allRemoved = true;
  for (const Removal& x : results) allRemoved = allRemoved && x.removed;
  std::printf("\n%s\n", allRemoved ? "All of the selected apps have been removed from your system."
                                   : "Not all of the selected apps could be removed from your system.");
  for (const Removal& x : results)
    std::printf("  %s: %s\n", x.removed ? "removed" : "FAILED", x.report.c_str());
  for (const std::string& k : g_kept) std::printf("  kept: %s\n", k.c_str());
  for (const std::string& k : g_skipped) std::printf("  skipped: %s\n", k.c_str());
  return allRemoved ? 0 : 1;
}
}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "There was an error: %s\n", e.what());
    return 1;
  }
}
