#pragma once
// What the model's source files share inside the model: the batch that delivers an operation's
// change notifications at its end, and the setter that reports a field only when it changed.
#include "app/model/app_model.hpp"

#include <utility>

namespace welmora {

// Collects the change notifications of one operation and delivers them when the outermost
// operation ends.
class AppModel::Batch {
public:
    explicit Batch(AppModel& model) : model_(model) {
        ++model_.batchDepth_;
        model_.session_.hold();
        model_.server_.hold();
        model_.publishing_.hold();
        model_.navigation_.hold();
        model_.editing_.hold();
        model_.appearance_.hold();
        model_.notes_.hold();
    }
    ~Batch() {
        if (--model_.batchDepth_ == 0) model_.deliver();
        model_.session_.release();
        model_.server_.release();
        model_.publishing_.release();
        model_.navigation_.release();
        model_.editing_.release();
        model_.appearance_.release();
        model_.notes_.release();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

private:
    AppModel& model_;
};

template <typename T>
void AppModel::set(Field field, T& member, T value) {
    if (member == value) return;
    member = std::move(value);
    changed(field);
}

}  // namespace welmora
