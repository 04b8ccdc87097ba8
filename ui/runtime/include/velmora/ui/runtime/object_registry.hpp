#pragma once
// A window's registry of shared objects by type and tag: screens put a model in and views further down find it.
// One registry per window (in its UiInstance); UI thread only.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace velmora::ui::runtime {

class ObjectRegistry {
 public:
  ObjectRegistry() = default;
  ObjectRegistry(const ObjectRegistry&) = delete;
  ObjectRegistry& operator=(const ObjectRegistry&) = delete;
  ~ObjectRegistry() { clear(); }

  // Registers `object` under (T, tag), replacing a non-permanent entry of that key; a permanent entry stays and its
  // object is returned instead. Returns the registered object.
  template <class T>
  std::shared_ptr<T> put(std::shared_ptr<T> object, std::string_view tag = {}, bool permanent = false) {
    auto [it, inserted] = entries_.try_emplace(Key{typeid(T), std::string(tag)});
    if (!inserted && it->second.permanent) return std::static_pointer_cast<T>(it->second.object);
    it->second = Entry{object, permanent};
    return object;
  }

  // The object registered under (T, tag), or null.
  template <class T>
  std::shared_ptr<T> find(std::string_view tag = {}) const {
    auto it = entries_.find(Key{typeid(T), std::string(tag)});
    return it == entries_.end() ? nullptr : std::static_pointer_cast<T>(it->second.object);
  }

  template <class T>
  bool is_registered(std::string_view tag = {}) const {
    return entries_.count(Key{typeid(T), std::string(tag)}) != 0;
  }

  // Removes the entry of (T, tag); a permanent one only with `force`. True when an entry was removed.
  template <class T>
  bool remove(std::string_view tag = {}, bool force = false) {
    auto it = entries_.find(Key{typeid(T), std::string(tag)});
    if (it == entries_.end() || (it->second.permanent && !force)) return false;
    entries_.erase(it);
    return true;
  }

  // Drops every entry, the last registered first.
  void clear() {
    while (!entries_.empty()) entries_.erase(std::prev(entries_.end()));
  }

 private:
  using Key = std::pair<std::type_index, std::string>;
  struct Entry {
    std::shared_ptr<void> object;
    bool permanent = false;
  };
  std::map<Key, Entry> entries_;
};

}  // namespace velmora::ui::runtime
