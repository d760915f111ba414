// hvos reg: export, import, read and change the settings hive of $HALVERN_ROOT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "hvos.h"
#include "os/fs.h"
#include "os/reg.h"

namespace {
using os::reg::Key;
using os::reg::Root;

// Returns 1 so that callers can report and leave in one statement; usage and syntax errors return
// 2 instead.
int fail(const char* what, os::Result r) {
  std::fprintf(stderr, "hvos reg: %s: %s (%u)\n", what, os::err::text(r).c_str(), r);
  return 1;
}

// A lone @ on the command line stands for the value with the empty name, which would be awkward to
// type.
std::string valueName(const char* arg) {
  return std::strcmp(arg, "@") == 0 ? std::string() : std::string(arg);
}

// Letters count from ten, so b gives 1 + 10 = 11. -1 marks any other character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Joins digits in pairs, high digit first: "0a,ff" gives 0 * 16 + 10 = 10 and 15 * 16 + 15 = 255.
// Separators are skipped wherever they stand, even inside a pair. On false, out may already hold
// the bytes before the error, so callers must discard it.
bool parseHex(const std::string& s, std::vector<std::uint8_t>& out) {
  int hi = -1;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == ':') continue;
    int d = hexDigit(c);
    if (d < 0) return false;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  // A high digit still waiting for its partner means an odd number of digits, which is refused.
  return hi < 0;
}

void print(const os::reg::Value& v) {
  switch (v.type) {
    case os::reg::Text:
    case os::reg::ExpandText:
      std::printf("%s\n", v.text().c_str());
      break;
    case os::reg::Number:
      std::printf("%u\n", v.number());
      break;
    case os::reg::MultiText:
      for (const auto& s : v.list()) std::printf("%s\n", s.c_str());
      break;
    default:
      // Other types are shown as comma-separated hex bytes, a form that parseHex reads back.
      for (std::size_t i = 0; i < v.data.size(); ++i) std::printf("%s%02x", i ? "," : "", v.data[i]);
      std::printf("\n");
  }
}

int cmdSet(int argc, char** argv) {
  // reg set <key> <value> <type> <data...>
  if (argc < 5) {
    std::fprintf(stderr, "usage: hvos reg set <key> <value> text|expand|number|multi|binary <data>\n");
    return 2;
  }
  Key k;
  if (os::Result r = Key::create(Root::LocalMachine, argv[1], os::reg::AllAccess, k)) return fail(argv[1], r);
  std::string name = valueName(argv[2]);
  std::string type = argv[3];
  os::Result r = 0;
  if (type == "text" || type == "expand") {
    r = k.setText(name, argv[4], type == "text" ? os::reg::Text : os::reg::ExpandText);
  } else if (type == "number") {
    char* end = nullptr;
    // Base 0 lets the prefix decide: 0x10 is 16, 010 is 8 and 10 is ten.
    unsigned long n = std::strtoul(argv[4], &end, 0);
    // Refuses empty text, anything left over after the digits, as in 12x, and numbers that do not
    // fit in 32 bits, which the cast below would cut off.
    if (!*argv[4] || *end || n > 0xFFFFFFFFul) {
      std::fprintf(stderr, "hvos reg: not a number: %s\n", argv[4]);
      return 2;
    }
    r = k.setNumber(name, static_cast<std::uint32_t>(n));
  } else if (type == "multi") {
    // Each remaining argument becomes one string of the list; the other types use only argv[4].
    r = k.setList(name, std::vector<std::string>(argv + 4, argv + argc));
  } else if (type == "binary") {
    std::vector<std::uint8_t> bytes;
    if (!parseHex(argv[4], bytes)) {
      std::fprintf(stderr, "hvos reg: not hex bytes: %s\n", argv[4]);
      return 2;
    }
    r = k.set(name, os::reg::Binary, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  } else {
    std::fprintf(stderr, "hvos reg: unknown type %s\n", type.c_str());
    return 2;
  }
  return r ? fail(argv[2], r) : 0;
}

int regMain(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: hvos reg export [key] | import <file> | get <key> <value> | set <key> <value> <type> <data>"
        " | delete <key> [value]\n");
    return 2;
  }
  // cmd is copied before the shift. Afterwards argv[0] is the subcommand and argc counts it, so
  // "reg get key value" is tested with argc 3.
  std::string cmd = argv[1];
  --argc;
  ++argv;
  if (cmd == "export") {
    std::string out;
    if (os::Result r = os::reg::exportText(Root::LocalMachine, argc > 1 ? argv[1] : "", out))
      return fail("export", r);
    // Writes by length, so the text goes out unchanged, with nothing added, and can be redirected
    // to a file.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (cmd == "import" && argc == 2) {
    std::string text;
    // A dash reads standard input to its end, so the output of an export can be piped straight in.
    if (std::strcmp(argv[1], "-") == 0) {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      auto t = os::fs::readFile(argv[1]);
      // The empty result carries no reason, so the error is fetched from last() at once, before
      // another call can replace it.
      if (!t) return fail(argv[1], os::err::last());
      text = *t;
    }
    if (os::Result r = os::reg::importText(Root::LocalMachine, text)) return fail("import", r);
    return 0;
  }
  if (cmd == "get" && argc == 3) {
    Key k;
    os::reg::Value v;
    if (os::Result r = Key::open(Root::LocalMachine, argv[1], os::reg::Read, k)) return fail(argv[1], r);
    if (os::Result r = k.get(valueName(argv[2]), v)) return fail(argv[2], r);
    print(v);
    return 0;
  }
  // cmdSet checks its own argument count, because a multi value takes a varying number of
  // arguments.
  if (cmd == "set") return cmdSet(argc, argv);
  if (cmd == "delete" && (argc == 2 || argc == 3)) {
    // With a value name only that value goes and the key stays; without one the whole tree below
    // the key is deleted.
    if (argc == 3) {
      Key k;
      if (os::Result r = Key::open(Root::LocalMachine, argv[1], os::reg::AllAccess, k))
        return fail(argv[1], r);
      if (os::Result r = k.deleteValue(valueName(argv[2]))) return fail(argv[2], r);
      return 0;
    }
    os::reg::Transaction t(Root::LocalMachine);
    t.deleteTree(argv[1]);
    // deleteTree reports nothing here; the outcome of the deletion is taken from commit.
    if (os::Result r = t.commit()) return fail(argv[1], r);
    return 0;
  }
  // A known subcommand with the wrong number of arguments also falls through to this message.
  std::fprintf(stderr, "hvos reg: unknown or incomplete command \"%s\"\n", cmd.c_str());
  return 2;
}

HvosCommand registration(
    "reg", &regMain,
    "reg export [key] | reg import <file>|- | reg get <key> <value> | "
    "reg set <key> <value> text|expand|number|multi|binary <data> | reg delete <key> [value]");
}  // namespace
