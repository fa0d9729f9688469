#pragma once
// Long-lived objects created lazily on first read, shared through one scope, recreated after
// invalidate. A provider that watches another is invalidated with it.

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace tarnwell {

class ProviderScope;
template <class T>
class Provider;

// Identifies one provider, or one member of a family.
struct ProviderKey {
    const void* id = nullptr;
    QString argument;
    QString name;  // for diagnostics only

    bool operator<(const ProviderKey& other) const {
        return id != other.id ? std::less<const void*>()(id, other.id) : argument < other.argument;
    }
    bool operator==(const ProviderKey& other) const { return id == other.id && argument == other.argument; }
};

// Given to a provider's create function.
class ProviderRef {
public:
    ProviderRef(ProviderScope& scope, ProviderKey self) : scope_(scope), self_(std::move(self)) {}

    // Reads another provider; this provider is invalidated whenever that one is.
    template <class T>
    std::shared_ptr<T> watch(const Provider<T>& other);
    // Reads another provider without depending on it.
    template <class T>
    std::shared_ptr<T> read(const Provider<T>& other);
    // Runs when the object is disposed (invalidate or scope end), in reverse order of registration.
    void onDispose(std::function<void()> callback);

    ProviderScope& scope() { return scope_; }

private:
    ProviderScope& scope_;
    ProviderKey self_;
};

template <class T>
class Provider {
public:
    using Create = std::function<std::shared_ptr<T>(ProviderRef&)>;

    Provider(QString name, Create create)
        : descriptor_(std::make_shared<const Descriptor>(Descriptor{std::move(name), std::move(create)})),
          id_(descriptor_.get()) {}

    ProviderKey key() const { return {id_, argument_, descriptor_->name}; }
    std::shared_ptr<T> create(ProviderRef& ref) const { return descriptor_->create(ref); }

private:
    template <class U, class Arg>
    friend class ProviderFamily;
    struct Descriptor {
        QString name;
        Create create;
    };
    Provider(std::shared_ptr<const Descriptor> descriptor, const void* id, QString argument)
        : descriptor_(std::move(descriptor)), id_(id), argument_(std::move(argument)) {}

    std::shared_ptr<const Descriptor> descriptor_;
    const void* id_;
    QString argument_;
};

// A provider per key (a map id, a node id...). The argument becomes the member's key text.
inline QString keyText(const QString& value) { return value; }
inline QString keyText(qint64 value) { return QString::number(value); }

template <class T, class Arg>
class ProviderFamily {
public:
    using Create = std::function<std::shared_ptr<T>(ProviderRef&, const Arg&)>;

    ProviderFamily(QString name, Create create)
        : identity_(std::make_shared<const Identity>(Identity{std::move(name), std::move(create)})) {}

    // Every member shares the family's identity; the argument tells them apart.
    Provider<T> operator()(const Arg& argument) const {
        auto identity = identity_;
        auto descriptor = std::make_shared<const typename Provider<T>::Descriptor>(typename Provider<T>::Descriptor{
            identity->name, [identity, argument](ProviderRef& ref) { return identity->create(ref, argument); }});
        return Provider<T>(std::move(descriptor), identity.get(), keyText(argument));
    }

    const void* id() const { return identity_.get(); }

private:
    struct Identity {
        QString name;
        Create create;
    };
    std::shared_ptr<const Identity> identity_;
};

class ProviderScope : public QObject {
    Q_OBJECT
public:
    ProviderScope() = default;
    ~ProviderScope() override;

    template <class T>
    std::shared_ptr<T> read(const Provider<T>& provider) {
        return std::static_pointer_cast<T>(readEntry(provider.key(), [&provider](ProviderRef& ref) {
            return std::static_pointer_cast<void>(provider.create(ref));
        }));
    }

    bool isCreated(const ProviderKey& key) const { return entries_.count(key) != 0; }
    template <class T>
    bool isCreated(const Provider<T>& provider) const { return isCreated(provider.key()); }

    // Disposes the object (and those that watch it); the next read creates it again.
    void invalidate(const ProviderKey& key);
    template <class T>
    void invalidate(const Provider<T>& provider) { invalidate(provider.key()); }
    // Invalidates every member of a family.
    template <class T, class Arg>
    void invalidateFamily(const ProviderFamily<T, Arg>& family) { invalidateFamily(family.id()); }
    void invalidateFamily(const void* familyId);

Q_SIGNALS:
    void invalidated(const QString& name, const QString& argument);

private:
    friend class ProviderRef;
    struct Entry {
        std::shared_ptr<void> object;
        std::vector<std::function<void()>> disposers;
        std::set<ProviderKey> dependents;
        quint64 order = 0;
    };
    std::shared_ptr<void> readEntry(const ProviderKey& key,
                                    const std::function<std::shared_ptr<void>(ProviderRef&)>& create);
    void addDependency(const ProviderKey& dependency, const ProviderKey& dependent);
    void addDisposer(const ProviderKey& key, std::function<void()> callback);
    void disposeEntry(Entry& entry);

    std::map<ProviderKey, Entry> entries_;
    std::set<ProviderKey> creating_;
    quint64 nextOrder_ = 0;
};

template <class T>
std::shared_ptr<T> ProviderRef::watch(const Provider<T>& other) {
    auto object = scope_.read(other);
    scope_.addDependency(other.key(), self_);
    return object;
}

template <class T>
std::shared_ptr<T> ProviderRef::read(const Provider<T>& other) {
    return scope_.read(other);
}

// Base of notifiers: a QObject that holds immutable state and says when it was replaced.
class NotifierBase : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void changed();
};

template <class State>
class Notifier : public NotifierBase {
public:
    explicit Notifier(State initial = State{}) : state_(std::move(initial)) {}
    const State& state() const { return state_; }
    // Counts the changes: a listener that noted one can tell whether it missed any since.
    quint64 revision() const { return revision_; }

protected:
    void setState(State next) {
        state_ = std::move(next);
        ++revision_;
        Q_EMIT changed();
    }
    // Changes the state where it stands: a part that no copy shares is not copied whole for a small change.
    template <class Edit>
    void editState(Edit&& edit) {
        std::forward<Edit>(edit)(state_);
        ++revision_;
        Q_EMIT changed();
    }

private:
    State state_;
    quint64 revision_ = 0;
};

}  // namespace tarnwell
