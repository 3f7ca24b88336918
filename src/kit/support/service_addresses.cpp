/*
 * Resolves a service address from the environment, falling back to the built-in default when the
 * variable is unset or empty.
 */
#include "kit/support/service_addresses.hpp"

namespace welmora::services {

std::string address(const ServiceAddress& service, const Environment& environment) {
    if (environment) {
        auto value = environment(service.variable);
        if (value && !value->empty()) return *value;
    }
    return std::string(service.defaultValue);
}

}  // namespace welmora::services
