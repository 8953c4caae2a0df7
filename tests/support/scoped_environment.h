#pragma once
// Sets environment variables for one test and puts back what was there.
#include <map>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace caldrix::test {

class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // value absent: the variable is removed for the scope.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            saved_[name] = platform::environment_variable(name);
        }
        platform::set_environment_variable(name, value);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) platform::set_environment_variable(name, value);
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace caldrix::test
