#pragma once
#include <memory>
#include <mutex>

#include "shell/shell.h"
#include "state/app_state.h"

namespace kestrova {

// The application handle: the running shell and the registry that holds the
// one shared state once start-up has registered it.
class Application {
public:
    explicit Application(Shell& shell) : shell_(shell) {}
    Shell& shell() const { return shell_; }

    // The registered state, or null before start-up registered it.
    std::shared_ptr<AppState> state() const {
        std::lock_guard g(mutex_);
        return state_;
    }
    void manage(std::shared_ptr<AppState> state) {
        std::lock_guard g(mutex_);
        state_ = std::move(state);
    }

private:
    Shell& shell_;
    mutable std::mutex mutex_;
    std::shared_ptr<AppState> state_;
};

}  // namespace kestrova
