#pragma once
// The window's main executor: closures posted from any thread run on the GLib main loop.
#include "app/model/main_executor.hpp"

#include <functional>

typedef struct _GMainContext GMainContext;

namespace welmora {

class GLibMainExecutor final : public MainExecutor {
public:
    // Posts to `context` (a reference is kept); the default main context when null.
    explicit GLibMainExecutor(GMainContext* context = nullptr);
    ~GLibMainExecutor() override;
    GLibMainExecutor(const GLibMainExecutor&) = delete;
    GLibMainExecutor& operator=(const GLibMainExecutor&) = delete;

    // Queues `fn` as an idle source of the context: it runs in a later iteration of the loop,
    // never inside this call, also when called on the loop's own thread.
    void post(std::function<void()> fn) override;

private:
    GMainContext* context_;
};

}  // namespace welmora
