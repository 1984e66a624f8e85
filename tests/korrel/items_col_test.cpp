// ItemsCol hands the very table it was given to the client, so a restriction the client
// sets on it applies to the library's next read.
#include "items_col.h"

#include <gtest/gtest.h>

#include "mapi_fixture.h"
#include "module.h"

namespace {

using namespace mapi_test;

class ItemsColTest : public MapiFixture {};

TEST_F(ItemsColTest, RawTableIsTheTableThatWasSet) {
    ComPtr<IMsgStore> store = OpenFirstStore();
    ASSERT_TRUE(store);
    ComPtr<IMAPITable> stores;
    ASSERT_EQ(session_->GetMsgStoresTable(0, stores.Put()), S_OK);

    auto wrapper = MakeObject<korrel::ItemsCol>(korrel::Module());
    EXPECT_EQ(wrapper->SetTable(store.Get()), E_NOINTERFACE);  // a store is no table
    ASSERT_EQ(wrapper->SetTable(stores.Get()), S_OK);
    ComPtr<IUnknown> raw;
    ASSERT_EQ(wrapper->get_RawTable(raw.Put()), S_OK);
    EXPECT_EQ(QueryTo<IMAPITable>(raw.Get()).Get(), stores.Get());
    // Only its own interfaces.
    EXPECT_TRUE(QueryTo<IDispatch>(static_cast<korrel3::IItemsCol*>(wrapper.Get())));
    EXPECT_FALSE(QueryTo<ISupportErrorInfo>(static_cast<korrel3::IItemsCol*>(wrapper.Get())));
}

}  // namespace
