#pragma once
// Sets environment variables for its lifetime (a value of nothing unsets one) and restores them
// in reverse order when it goes. Made before any thread of the test starts and destroyed after
// they have all ended, so no other thread reads the environment while it changes.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace welmora::testing {

class ScopedEnvironment {
public:
    using Variables = std::vector<std::pair<std::string, std::optional<std::string>>>;

    explicit ScopedEnvironment(const Variables& variables) {
        for (const auto& [name, value] : variables) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    // Any other range of (name, value) pairs, such as a map.
    template <typename Range>
    explicit ScopedEnvironment(const Range& variables) : ScopedEnvironment(Variables(variables.begin(), variables.end())) {}
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    Variables saved_;
};

}  // namespace welmora::testing
