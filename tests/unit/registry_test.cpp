/*
 * Drives the device registry through enumeration changes, using devices built from descriptions
 * alone. Each test calls reconcile with the interfaces present now, reads the added and removed
 * sets, and registers an added interface through add, the two steps a real plug takes. The tests
 * check what reconcile reports while an interface is still being opened, and what add refuses.
 */
#include "devices/registry.hpp"
#include "hid_bus.hpp"

#include <gtest/gtest.h>

namespace {

// Both path fields are set to the same node, so entries are found and compared by that path.
qv::DeviceInfo plug_of(std::string path, std::string instance, qv::InterfaceKind kind = qv::InterfaceKind::Vendor) {
    qv::DeviceInfo info;
    info.dev_type = kind;
    info.path = info.hid_raw_path = std::move(path);
    info.instance = std::move(instance);
    return info;
}

qv::DeviceEntryPtr entry_for(const qv::DeviceInfo& info) {
    return std::make_shared<const qv::DeviceEntry>(std::make_shared<qv::VendorDevice>(nullptr, info));
}

// Renders each entry as path@instance, so a test can compare the whole registry in one expression.
std::vector<std::string> paths(const std::vector<qv::DeviceEntryPtr>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e->path() + "@" + e->info().instance);
    return out;
}

}  // namespace

// A node is reused by the next device: the same path with another instance is another
// interface, and the old entry goes however quickly the new one came.
TEST(Registry, ANodeTakenByAnotherPlugRetiresTheOldEntry) {
    qv::Registry registry;
    auto events = registry.subscribe();
    const auto first = plug_of("/dev/hidraw3", "a");
    auto changes = registry.reconcile({first});
    ASSERT_EQ(changes.added.size(), 1u);
    rt::Result<void> published;
    ASSERT_TRUE(registry.add(changes.added[0], entry_for(first), published));

    const auto second = plug_of("/dev/hidraw3", "b");
    changes = registry.reconcile({second});
    ASSERT_EQ(changes.removed.size(), 1u);
    EXPECT_EQ(changes.removed[0]->info().instance, "a");
    ASSERT_EQ(changes.added.size(), 1u);
    EXPECT_EQ(changes.added[0]->info().instance, "b");
    // The old entry is gone and the new one is only being opened, so nothing is registered at this
    // point.
    EXPECT_TRUE(registry.entries().empty());

    // An unchanged enumeration changes nothing, also while the new plug is being opened.
    changes = registry.reconcile({second});
    EXPECT_TRUE(changes.added.empty() && changes.removed.empty());
}

TEST(Registry, AnInterfaceThatVanishedWhileOpeningIsNeverRegistered) {
    qv::Registry registry;
    auto events = registry.subscribe();
    const auto info = plug_of("/dev/hidraw0", "a");
    auto opening = registry.reconcile({info}).added.at(0);
    // Withdrawn is raised by a reconcile that no longer lists the interface, and add then refuses
    // the interface.
    EXPECT_FALSE(opening->withdrawn());
    (void)registry.reconcile({});  // unplugged meanwhile
    EXPECT_TRUE(opening->withdrawn());
    rt::Result<void> published;
    EXPECT_FALSE(registry.add(opening, entry_for(info), published));
    EXPECT_TRUE(registry.entries().empty());
    // Plugged again: opened afresh.
    EXPECT_EQ(registry.reconcile({info}).added.size(), 1u);
}

TEST(Registry, OneNodeUnderTwoKindsIsOpenedUnderBothOnceAndFoundByPath) {
    qv::Registry registry;
    auto events = registry.subscribe();
    const auto as_keyboard = plug_of("/dev/hidraw1", "a", qv::InterfaceKind::Keyboard);
    const auto as_vendor = plug_of("/dev/hidraw1", "a", qv::InterfaceKind::Vendor);
    auto changes = registry.reconcile({as_keyboard, as_vendor});
    ASSERT_EQ(changes.added.size(), 2u);
    EXPECT_TRUE(registry.reconcile({as_keyboard, as_vendor}).added.empty());  // being opened already
    rt::Result<void> published;
    // Only the vendor-kind interface is registered. The keyboard one stays pending, and reconcile
    // still reports nothing new.
    ASSERT_TRUE(registry.add(changes.added[1], entry_for(as_vendor), published));
    EXPECT_TRUE(registry.reconcile({as_keyboard, as_vendor}).added.empty());
    EXPECT_EQ(paths(registry.entries()), std::vector<std::string>{"/dev/hidraw1@a"});
    EXPECT_TRUE(registry.find("/dev/hidraw1"));
    // Lookup matches the exact path string, so a trailing space finds nothing.
    EXPECT_FALSE(registry.find("/dev/hidraw1 "));
}
