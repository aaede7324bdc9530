/*
 * Turns command-line arguments into values written straight into variables the caller owns. Bool,
 * String and Int store each default in its target at once and record the option; Parse then looks
 * each argument up with find and converts its text through set. Since options_ holds raw pointers,
 * the targets must stay alive until parsing is done. Any error or help request goes through stop,
 * which prints the usage text and yields the exit status.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace base {

void Flags::Bool(std::string name, bool* target, std::string help) {
  *target = false;
  options_.push_back({std::move(name), Kind::Bool, target, "false", std::move(help)});
}

// The target gets its copy of def first, because def is then moved into the option, where Usage
// reads it.
void Flags::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  options_.push_back({std::move(name), Kind::String, target, std::move(def), std::move(help)});
}

void Flags::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  options_.push_back({std::move(name), Kind::Int, target, std::to_string(def), std::move(help)});
}

// The first match wins, so a second registration of a name is never reached. The pointer leads
// into options_ and holds only until another option is added.
const Flags::Option* Flags::find(const std::string& name) const {
  for (const auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::optional<std::string> Flags::set(const Option& opt, const std::string& value) {
  switch (opt.kind) {
    case Kind::Bool:
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        *static_cast<bool*>(opt.target) = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *static_cast<bool*>(opt.target) = false;
      } else {
        return fmt::format("invalid boolean value \"{}\" for -{}", value, opt.name);
      }
      return std::nullopt;
    case Kind::String:
      *static_cast<std::string*>(opt.target) = value;
      return std::nullopt;
    case Kind::Int: {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Both checks are needed: "12x" converts to 12 without an error but leaves end at the x,
      // while empty or out-of-range text sets ec. The target is written only after both pass.
      if (ec != std::errc() || end != value.data() + value.size()) {
        return fmt::format("invalid value \"{}\" for -{}: not an integer", value, opt.name);
      }
      *static_cast<int64_t*>(opt.target) = n;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string Flags::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  // Sorts pointers, so options_ itself keeps its registration order.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    if (o->kind == Kind::String) out += " string";
    if (o->kind == Kind::Int) out += " int";
    out += "\n    \t" + o->help;
    if (o->kind == Kind::String && !o->def.empty()) out += fmt::format(" (default \"{}\")", o->def);
    if (o->kind == Kind::Int && o->def != "0") out += fmt::format(" (default {})", o->def);
    out += "\n";
  }
  return out;
}

int Flags::stop(const std::string& message) {
  std::string text = message.empty() ? Usage() : message + "\n" + Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  return message.empty() ? 0 : 2;
}

std::optional<int> Flags::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

std::optional<int> Flags::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and therefore counts as an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    // For "---x" two dashes are stripped and "-x" remains, which is refused here, as are "-=x" and
    // "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return stop("bad flag syntax: " + arg);
    std::string name = body;
    std::optional<std::string> value;
    // Splits at the first '=', so "-listen=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Option* opt = find(name);
    if (!opt) {
      // Reached only when find knows no such name, so a program may register its own "h" or
      // "help".
      if (name == "h" || name == "help") return stop("");
      return stop("flag provided but not defined: -" + name);
    }
    if (opt->kind == Kind::Bool) {
      if (auto err = set(*opt, value.value_or("true"))) return stop(*err);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return stop("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" sets -5. Advancing i keeps
      // the loop from reading it again as an option.
      value = args[++i];
    }
    if (auto err = set(*opt, *value)) return stop(*err);
  }
  // Runs only on success: after a stop, rest_ is unchanged, though options already handled keep
  // their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

}  // namespace base
