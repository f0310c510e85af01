#pragma once
// Change announcements for the engine's observable objects. Single-threaded by design: every
// signal is emitted and subscribed to on the main thread only, so no locks are involved.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vorlent {

// Keeps one observer registered; dropping (or cancelling) it unsubscribes. Outliving the
// signal is harmless. Move-only.
class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto c = std::exchange(cancel_, {})) c();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

  private:
    std::function<void()> cancel_;
};

// A list of observers called in subscription order. An observer may subscribe or unsubscribe
// others (or itself) while being called: removed observers are not called afterwards, added
// ones only from the next notify on. (Not named emit: that is a macro in Qt code.)
template <class... Args>
class Signal {
  public:
    using Observer = std::function<void(Args...)>;

    Signal() : state_(std::make_shared<State>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription subscribe(Observer observer) const {
        auto id = state_->nextId++;
        state_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto s = weak.lock()) s->observers.erase(id);
        });
    }

    void notify(Args... args) const {
        std::vector<std::pair<std::uint64_t, std::weak_ptr<Observer>>> snapshot;
        snapshot.reserve(state_->observers.size());
        for (auto& [id, fn] : state_->observers) snapshot.emplace_back(id, fn);
        auto keep = state_;  // an observer may destroy the owner of this signal
        for (auto& [id, weakFn] : snapshot) {
            if (!keep->observers.count(id)) continue;
            if (auto fn = weakFn.lock()) (*fn)(args...);
        }
    }

  private:
    struct State {
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vorlent
