#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base {

// Single-dash command-line options: "-name", "-name=value" or "-name value"
// ("--name" is accepted too; a flag takes no separate value, only "=true" or
// "=false"). Parsing stops at "--" or at the first argument that is not an
// option; those arguments are kept in Args().
class Flags {
 public:
  explicit Flags(std::string program) : program_(std::move(program)) {}

  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);

  // Parses the arguments after the program name. When the program must stop
  // (help asked for: 0; an unknown or malformed option: 2) the usage text has
  // been written to standard error and the exit status is returned.
  std::optional<int> Parse(const std::vector<std::string>& args);
  std::optional<int> Parse(int argc, char** argv);

  std::string Usage() const;
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  enum class Kind { Bool, String, Int };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string def;
    std::string help;
  };
  const Option* find(const std::string& name) const;
  std::optional<std::string> set(const Option& opt, const std::string& value);
  int stop(const std::string& message);

  std::string program_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

}  // namespace base
