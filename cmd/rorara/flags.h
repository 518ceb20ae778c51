// Command-line flags in the usual daemon syntax: one or two leading dashes, a value after
// "=" or as the next argument, booleans by name alone or with "=true"/"=false", parsing
// stops at the first non-flag, at a lone "-" or after "--"; -h and -help ask for the
// listing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace rorara::cmd {

// Returned by Parse for -h or -help.
extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  enum class Mode { kContinue, kExit };
  using Output = std::function<void(const std::string& text)>;

  FlagSet(std::string name, Mode mode, Output output);

  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  // Continue mode returns the error (the message and the listing already written); exit
  // mode ends the process with 2 after an error and 0 after a help request.
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // "Usage of NAME:" and every flag with its help and default.
  std::string Listing() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string def;
    std::string* str = nullptr;
    bool* flag = nullptr;
  };
  Error parseOne(const std::vector<std::string>& args, size_t& i, bool& done);
  Error fail(std::string text);

  std::string name_;
  Mode mode_;
  Output output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> args_;
};

}  // namespace rorara::cmd
