// Application-wide state looked up by type, shared by the main thread and the
// runtime's worker threads. Copies are cheap and refer to the same registry.
// Registration happens on the main thread during start-up, before any worker
// runs; lookups afterwards are read-only and need no lock.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace halcyra {

class AppHandle {
 public:
  AppHandle() : registry_(std::make_shared<Registry>()) {}

  // Registers one instance of T. Registering the same type twice is a programming error.
  template <class T, class... Args>
  T& manage(Args&&... args) {
    auto [it, inserted] =
        registry_->items.emplace(std::type_index(typeid(T)), std::shared_ptr<void>());
    if (!inserted) {
      std::fputs("state registered twice\n", stderr);
      std::abort();
    }
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    it->second = value;
    return *value;
  }

  template <class T>
  T* try_state() const {
    auto it = registry_->items.find(std::type_index(typeid(T)));
    return it == registry_->items.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  T& state() const {
    T* value = try_state<T>();
    if (value == nullptr) {
      std::fputs("application state missing\n", stderr);
      std::abort();
    }
    return *value;
  }

 private:
  struct Registry {
    std::unordered_map<std::type_index, std::shared_ptr<void>> items;
  };
  std::shared_ptr<Registry> registry_;
};

}  // namespace halcyra
