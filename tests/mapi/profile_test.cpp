/*
 * Tests the profile registry and per-thread MAPI initialisation through the public mapi functions.
 * Profiles are created, listed, made the default, given store references and deleted, and each
 * refused call is checked for its error code. MAPIInitialize and MAPIUninitialize calls are
 * checked to nest on the calling thread and to be invisible on another thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "mapi/mapi.h"
#include "temp_root.h"

namespace {

using namespace mapi;

using ProfileTest = testing_support::RootTest;

TEST_F(ProfileTest, ProfilesListTheirStoresAndOneIsTheDefault) {
    std::string name;
    EXPECT_EQ(GetDefaultProfile(&name), MAPI_E_NOT_FOUND);
    ASSERT_EQ(CreateProfile("Outlook"), S_OK);
    ASSERT_EQ(CreateProfile("Second"), S_OK);
    // Names collide without regard to case, so "outlook" clashes with the existing "Outlook"; a
    // backslash makes a name invalid rather than colliding.
    EXPECT_EQ(CreateProfile("outlook"), MAPI_E_COLLISION);
    EXPECT_EQ(CreateProfile("bad\\name"), MAPI_E_INVALID_PARAMETER);
    std::vector<std::string> names;
    ASSERT_EQ(ListProfiles(&names), S_OK);
    // Only the two accepted names are listed, in the order they were created.
    EXPECT_EQ(names, (std::vector<std::string>{"Outlook", "Second"}));
    EXPECT_EQ(SetDefaultProfile("Missing"), MAPI_E_NOT_FOUND);
    ASSERT_EQ(SetDefaultProfile("Outlook"), S_OK);
    ASSERT_EQ(GetDefaultProfile(&name), S_OK);
    EXPECT_EQ(name, "Outlook");

    // One store file may be in several profiles (a delegate's mailbox).
    ASSERT_EQ(AddProfileStore("Outlook", {"/stores/ann.store", "Mailbox - Ann", kStoreKindMailbox}),
              S_OK);
    ASSERT_EQ(AddProfileStore("Outlook",
                              {"/stores/public.store", "Public Folders", kStoreKindPublicFolders}),
              S_OK);
    // Adding the same store path to a second profile succeeds: a store file is not owned by one
    // profile.
    ASSERT_EQ(AddProfileStore("Second", {"/stores/ann.store", "Mailbox - Ann", kStoreKindMailbox}),
              S_OK);
    std::vector<StoreRef> stores;
    ASSERT_EQ(ProfileStores("Outlook", &stores), S_OK);
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(stores[1].path, "/stores/public.store");
    EXPECT_EQ(stores[1].displayName, "Public Folders");
    EXPECT_EQ(stores[1].kind, kStoreKindPublicFolders);
    EXPECT_EQ(ProfileStores("Missing", &stores), MAPI_E_NOT_FOUND);

    ASSERT_EQ(DeleteProfile("Outlook"), S_OK);
    EXPECT_EQ(GetDefaultProfile(&name), MAPI_E_NOT_FOUND);  // the default is gone with it
    EXPECT_EQ(DeleteProfile("Outlook"), MAPI_E_NOT_FOUND);
}

TEST(MapiInitTest, InitialisationIsCountedPerThread) {
    EXPECT_FALSE(MapiInitializedOnThisThread());
    MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
    ASSERT_EQ(MAPIInitialize(&init), S_OK);
    // A second MAPIInitialize, even with a null init, succeeds and adds to this thread's count.
    // One MAPIUninitialize therefore still leaves the thread initialised, and only the second one
    // clears it.
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    bool elsewhere = true;
    // A new thread sees no initialisation, because the count is kept per thread.
    std::thread([&] { elsewhere = MapiInitializedOnThisThread(); }).join();
    EXPECT_FALSE(elsewhere);
    MAPIUninitialize();
    EXPECT_TRUE(MapiInitializedOnThisThread());
    MAPIUninitialize();
    EXPECT_FALSE(MapiInitializedOnThisThread());
    // A flag MAPIInitialize does not know makes it fail with MAPI_E_UNKNOWN_FLAGS instead of being
    // ignored.
    MAPIINIT_0 bad{MAPI_INIT_VERSION, 0x100};
    EXPECT_EQ(MAPIInitialize(&bad), MAPI_E_UNKNOWN_FLAGS);
}

}  // namespace
