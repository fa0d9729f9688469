/*
 * Creates shared objects on first read, keeps them by key in entries_, and disposes them on
 * invalidate or when the scope ends. A create function gets a ProviderRef, through which it reads
 * other providers and attaches disposers to its own entry while that is still being filled.
 * Disposal takes an entry out of the map before its callbacks run, so they can't find the object
 * being disposed.
 */
#include "app/core/providers.h"

#include "app/core/errors.h"

#include <algorithm>

namespace tarnwell {

void ProviderRef::onDispose(std::function<void()> callback) { scope_.addDisposer(self_, std::move(callback)); }

ProviderScope::~ProviderScope() {
    // Newest first, so an object is disposed before what it was built from.
    std::vector<std::pair<quint64, ProviderKey>> order;
    for (const auto& [key, entry] : entries_) order.emplace_back(entry.order, key);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Works from copied keys, since a disposer may invalidate further entries; those are then gone
    // and skipped.
    for (const auto& [_, key] : order) {
        auto it = entries_.find(key);
        if (it == entries_.end()) continue;
        Entry entry = std::move(it->second);
        entries_.erase(it);
        disposeEntry(entry);
    }
}

std::shared_ptr<void> ProviderScope::readEntry(const ProviderKey& key,
                                               const std::function<std::shared_ptr<void>(ProviderRef&)>& create) {
    // Must come before the lookup: an entry in creation is already in the map with a null object,
    // which would be returned instead of an error.
    if (creating_.count(key))
        throw StateError(QStringLiteral("Provider %1 depends on itself").arg(key.name));
    if (auto it = entries_.find(key); it != entries_.end()) return it->second.object;
    creating_.insert(key);
    // The entry exists before create runs so that onDispose and watch can attach to it.
    entries_[key];
    try {
        ProviderRef ref(*this, key);
        auto object = create(ref);
        creating_.erase(key);
        // Looked up anew, as create may have invalidated this key and so erased the entry made
        // above.
        Entry& entry = entries_[key];
        entry.object = object;
        // Ordered by completion: whatever it read was completed before it.
        entry.order = nextOrder_++;
        return object;
    } catch (...) {
        creating_.erase(key);
        // Disposers registered before the failure still run, and with the entry gone the next read
        // tries again.
        if (auto it = entries_.find(key); it != entries_.end()) {
            Entry entry = std::move(it->second);
            entries_.erase(it);
            disposeEntry(entry);
        }
        throw;
    }
}

void ProviderScope::addDependency(const ProviderKey& dependency, const ProviderKey& dependent) {
    if (auto it = entries_.find(dependency); it != entries_.end()) it->second.dependents.insert(dependent);
}

void ProviderScope::addDisposer(const ProviderKey& key, std::function<void()> callback) {
    if (auto it = entries_.find(key); it != entries_.end()) it->second.disposers.push_back(std::move(callback));
}

void ProviderScope::disposeEntry(Entry& entry) {
    for (auto it = entry.disposers.rbegin(); it != entry.disposers.rend(); ++it) (*it)();
    entry.disposers.clear();
    entry.object.reset();
}

void ProviderScope::invalidate(const ProviderKey& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    // Dependents go first, while this object is still held by the local entry. One already
    // invalidated by another path is not found and returns at once.
    for (const auto& dependent : entry.dependents) invalidate(dependent);
    disposeEntry(entry);
    Q_EMIT invalidated(key.name, key.argument);
}

void ProviderScope::invalidateFamily(const void* familyId) {
    // Collected first, because invalidate erases from the map and would upset a running iteration.
    std::vector<ProviderKey> members;
    for (const auto& [key, _] : entries_)
        if (key.id == familyId) members.push_back(key);
    for (const auto& key : members) invalidate(key);
}

}  // namespace tarnwell
