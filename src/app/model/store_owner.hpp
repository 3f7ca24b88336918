#pragma once
// What the stores of the window's model take from the model that owns them. A store is handed
// its owner as these small interfaces rather than as loose callbacks, so that following a call
// from a store leads to the code of the model that runs it. The stores do not know AppModel.
#include <functional>
#include <memory>
#include <string>

namespace welmora {

class LLMProvider;

// The owner's operations and its status line.
class StoreOwner {
public:
    // Runs `step` as one operation of the owner: the changes of every store it makes are
    // delivered together when the outermost operation ends.
    virtual void operation(const std::function<void()>& step) = 0;
    // Runs `step` on the main thread as one operation of the owner, unless the owner has gone by
    // then. Callable from any thread while the owner lives (its worker and its stores' jobs are
    // stopped before it goes).
    virtual void postOperation(std::function<void()> step) = 0;
    // Shows a line in the window's status ("Save failed: …").
    virtual void showStatus(std::string text) = 0;

protected:
    ~StoreOwner() = default;
};

// The language model the AI settings name.
class LanguageModelSource {
public:
    // None without a provider. Throws LLMConfigError when the settings name one that cannot be
    // made.
    virtual std::shared_ptr<const LLMProvider> languageModel() const = 0;

protected:
    ~LanguageModelSource() = default;
};

}  // namespace welmora
