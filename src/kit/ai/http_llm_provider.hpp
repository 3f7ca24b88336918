#pragma once
// What every client of a hosted model API holds: the key, the model, the base address, and the
// transport that carries its requests.
#include "kit/ai/llm_provider.hpp"
#include "kit/support_http/http.hpp"

#include <string>
#include <utility>

namespace welmora {

class HTTPLLMProvider : public LLMProvider {
public:
    const std::string& apiKey() const { return apiKey_; }
    const std::string& model() const { return model_; }
    const std::string& apiBase() const { return apiBase_; }

protected:
    HTTPLLMProvider(std::string apiKey, std::string model, std::string apiBase, http::Transport transport)
        : apiKey_(std::move(apiKey)), model_(std::move(model)), apiBase_(std::move(apiBase)), transport_(std::move(transport)) {}

    const http::Transport& transport() const { return transport_; }

private:
    std::string apiKey_;
    std::string model_;
    std::string apiBase_;
    http::Transport transport_;
};

}  // namespace welmora
