/*
 * Exercises lazily built, shared objects and the notifiers that announce state changes. A Provider
 * pairs a name with a build function. A ProviderScope runs that function on the first read, hands
 * out the same shared_ptr until the entry is invalidated, and runs the dispose callbacks
 * registered through ProviderRef. The build functions capture locals by reference, so those
 * counters and flags are declared before the scope and outlive it. The last tests use Notifier
 * alone and compare its state, revision and changed signal after each change.
 */
#include "app/core/providers.h"

#include <gtest/gtest.h>

#include <QList>
#include <QSignalSpy>

namespace tarnwell {
namespace {

// The value tells which build produced an object, so a test can tell a rebuilt one from a kept
// one.
struct Counter {
    int value = 0;
};

TEST(ProvidersTest, CreatesLazilyOnceAndRecreatesAfterInvalidate) {
    int created = 0;
    int disposed = 0;
    const Provider<Counter> counter(QStringLiteral("counter"), [&](ProviderRef& ref) {
        ++created;
        ref.onDispose([&] { ++disposed; });
        return std::make_shared<Counter>(Counter{created});
    });
    ProviderScope scope;
    EXPECT_FALSE(scope.isCreated(counter));
    auto first = scope.read(counter);
    EXPECT_EQ(scope.read(counter), first);
    EXPECT_EQ(created, 1);

    QSignalSpy spy(&scope, &ProviderScope::invalidated);
    scope.invalidate(counter);
    // The callback runs during invalidate() itself, not when the last holder lets go: `first`
    // still holds the object here.
    EXPECT_EQ(disposed, 1);
    EXPECT_EQ(spy.count(), 1);
    // A holder keeps its object alive even after the scope let go of it.
    EXPECT_EQ(first->value, 1);
    // The second build sees `created` at 2, so a 2 here proves a new object rather than the old
    // one handed back.
    EXPECT_EQ(scope.read(counter)->value, 2);
}

TEST(ProvidersTest, InvalidatingADependencyInvalidatesItsWatchers) {
    int baseBuilds = 0;
    int derivedBuilds = 0;
    const Provider<Counter> base(QStringLiteral("base"), [&](ProviderRef&) {
        return std::make_shared<Counter>(Counter{++baseBuilds});
    });
    const Provider<Counter> derived(QStringLiteral("derived"), [&](ProviderRef& ref) {
        ++derivedBuilds;
        // watch() both returns the base object and ties this entry to it. The first base holds 1
        // and gives 10; the rebuilt one holds 2 and gives 20.
        return std::make_shared<Counter>(Counter{ref.watch(base)->value * 10});
    });
    const Provider<Counter> reader(QStringLiteral("reader"), [&](ProviderRef& ref) {
        return std::make_shared<Counter>(Counter{ref.read(base)->value});
    });
    ProviderScope scope;
    EXPECT_EQ(scope.read(derived)->value, 10);
    scope.read(reader);
    scope.invalidate(base);
    // Watchers are dropped, not rebuilt on the spot; the next read of `derived` builds it and,
    // through watch(), `base` again.
    EXPECT_FALSE(scope.isCreated(derived));
    EXPECT_TRUE(scope.isCreated(reader));  // read, not watched
    EXPECT_EQ(scope.read(derived)->value, 20);
    EXPECT_EQ(derivedBuilds, 2);
}

TEST(ProvidersTest, FamilyMembersAreKeyedByArgument) {
    const ProviderFamily<QString, QString> greeting(QStringLiteral("greeting"), [](ProviderRef&, const QString& who) {
        return std::make_shared<QString>(QStringLiteral("hello ") + who);
    });
    ProviderScope scope;
    auto a = scope.read(greeting(QStringLiteral("a")));
    auto b = scope.read(greeting(QStringLiteral("b")));
    EXPECT_EQ(*a, QStringLiteral("hello a"));
    EXPECT_EQ(*b, QStringLiteral("hello b"));
    // Each call of `greeting` makes its own provider value, so finding the same pointer again
    // shows that the argument decides the entry.
    EXPECT_EQ(scope.read(greeting(QStringLiteral("a"))), a);

    scope.invalidate(greeting(QStringLiteral("a")));
    EXPECT_FALSE(scope.isCreated(greeting(QStringLiteral("a"))));
    EXPECT_TRUE(scope.isCreated(greeting(QStringLiteral("b"))));
    scope.invalidateFamily(greeting);
    EXPECT_FALSE(scope.isCreated(greeting(QStringLiteral("b"))));
}

TEST(ProvidersTest, FailedCreationLeavesNothingBehindAndCycleIsRefused) {
    bool fail = true;
    const Provider<Counter> flaky(QStringLiteral("flaky"), [&](ProviderRef&) {
        // `fail` is captured by reference, so the same provider can fail first and succeed on a
        // later read.
        if (fail) throw std::runtime_error("no");
        return std::make_shared<Counter>();
    });
    ProviderScope scope;
    EXPECT_THROW(scope.read(flaky), std::runtime_error);
    EXPECT_FALSE(scope.isCreated(flaky));
    fail = false;
    EXPECT_NE(scope.read(flaky), nullptr);

    std::function<std::shared_ptr<Counter>(ProviderRef&)> loop;
    const Provider<Counter> selfish(QStringLiteral("selfish"), [&](ProviderRef& ref) { return loop(ref); });
    // Filled in only now because it needs `selfish` to exist, and before the read because calling
    // an empty std::function throws too, which would satisfy the check without any cycle.
    loop = [&](ProviderRef& ref) { return ref.watch(selfish); };
    EXPECT_ANY_THROW(scope.read(selfish));
}

TEST(ProvidersTest, ScopeDisposesNewestFirst) {
    QStringList order;
    const Provider<Counter> first(QStringLiteral("first"), [&](ProviderRef& ref) {
        ref.onDispose([&] { order << QStringLiteral("first"); });
        return std::make_shared<Counter>();
    });
    const Provider<Counter> second(QStringLiteral("second"), [&](ProviderRef& ref) {
        // Building `second` builds `first` on the way, so `first` is the older entry and is
        // disposed last, after the object that depends on it.
        ref.watch(first);
        ref.onDispose([&] { order << QStringLiteral("second"); });
        return std::make_shared<Counter>();
    });
    {
        ProviderScope scope;
        scope.read(second);
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("second"), QStringLiteral("first")}));
}

class IntNotifier : public Notifier<int> {
public:
    void increment() { setState(state() + 1); }
};

TEST(ProvidersTest, NotifierReplacesStateAndSignals) {
    IntNotifier notifier;
    QSignalSpy spy(&notifier, &NotifierBase::changed);
    notifier.increment();
    notifier.increment();
    EXPECT_EQ(notifier.state(), 2);
    EXPECT_EQ(spy.count(), 2);
}

class ListNotifier : public Notifier<QList<int>> {
public:
    void replace(QList<int> next) { setState(std::move(next)); }
    // The list must not be empty, since the edit goes straight to its first element.
    void bumpFirst() { editState([](QList<int>& list) { ++list[0]; }); }
};

TEST(ProvidersTest, NotifierCountsEveryChangeAndEditsInPlaceWithoutTouchingCopies) {
    ListNotifier notifier;
    QSignalSpy spy(&notifier, &NotifierBase::changed);
    EXPECT_EQ(notifier.revision(), 0u);
    notifier.replace({1, 2, 3});
    EXPECT_EQ(notifier.revision(), 1u);

    const int* storage = notifier.state().constData();
    notifier.bumpFirst();
    EXPECT_EQ(notifier.state(), (QList<int>{2, 2, 3}));
    EXPECT_EQ(notifier.state().constData(), storage) << "a list nobody else holds is changed where it is";
    EXPECT_EQ(notifier.revision(), 2u);

    // This copy shares the notifier's storage, so the next edit has to detach before writing:
    // `seen` stays at 2 while the state goes to 3.
    const QList<int> seen = notifier.state();
    notifier.bumpFirst();
    EXPECT_EQ(seen, (QList<int>{2, 2, 3})) << "a copy keeps what it saw";
    EXPECT_EQ(notifier.state(), (QList<int>{3, 2, 3}));
    EXPECT_EQ(notifier.revision(), 3u);
    EXPECT_EQ(spy.count(), 3);
}

}  // namespace
}  // namespace tarnwell
