#include "cmd/rorara/flags.h"

#include <cstdlib>

#include "internal/base/format.h"

namespace rorara::cmd {

const Error ErrHelp = Sentinel("flag: help requested");

namespace {

std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name, Mode mode, Output output)
    : name_(std::move(name)), mode_(mode), output_(std::move(output)) {}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  strings_.push_back(std::make_unique<std::string>(def));
  Flag f;
  f.usage = std::move(usage);
  f.def = std::move(def);
  f.str = strings_.back().get();
  flags_[name] = f;
  return f.str;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  bools_.push_back(std::make_unique<bool>(def));
  Flag f;
  f.is_bool = true;
  f.usage = std::move(usage);
  f.def = def ? "true" : "false";
  f.flag = bools_.back().get();
  flags_[name] = f;
  return f.flag;
}

std::string FlagSet::Listing() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    line += usage;
    if (f.is_bool ? f.def == "true" : !f.def.empty()) {
      line += f.is_bool ? " (default true)" : " (default " + Quote(f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

Error FlagSet::fail(std::string text) {
  Error err = NewError(std::move(text));
  if (output_) output_(err.text() + "\n" + Listing());
  return err;
}

Error FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return {};
  }
  size_t minus = 1;
  if (s[1] == '-') {
    minus = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++i;
      done = true;
      return {};
    }
  }
  std::string name = s.substr(minus);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  ++i;
  std::optional<std::string> value;
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      if (output_) output_(Listing());
      return ErrHelp;
    }
    return fail("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  if (f.is_bool) {
    if (value) {
      auto b = ParseBool(*value);
      if (!b)
        return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
      *f.flag = *b;
    } else {
      *f.flag = true;
    }
    return {};
  }
  if (!value) {
    if (i >= args.size()) return fail("flag needs an argument: -" + name);
    value = args[i++];
  }
  *f.str = *value;
  return {};
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  bool done = false;
  Error err;
  while (i < args.size() && !done) {
    err = parseOne(args, i, done);
    if (err) break;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  if (err && mode_ == Mode::kExit) std::exit(Is(err, ErrHelp) ? 0 : 2);
  return err;
}

}  // namespace rorara::cmd
