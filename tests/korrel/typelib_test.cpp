// The type library against the C++ interfaces: every dual interface's dispatch table binds
// its slots to the description with the same parameter types, so IDispatch callers and
// early-bound callers see one interface.
#include <gtest/gtest.h>

#include "korrel/dispatch_tables.h"

namespace {

using namespace korrel3;
using typelib::TypeLibrary;

template <class I>
void ExpectTableMatches(const char* name) {
    SCOPED_TRACE(name);
    const typelib::Interface& description = TypeLibrary().InterfaceNamed(name);
    EXPECT_EQ(description.iid, I::kIid);
    std::vector<com::MemberInfo> members;
    // Building the table's member list can throw; ASSERT stops checking this interface without
    // ending the whole test.
    ASSERT_NO_THROW(members = DispatchOf<I>().members());
    // Sizes must agree before the loop indexes both lists with the same m.
    ASSERT_EQ(members.size(), description.members.size());
    for (size_t m = 0; m < members.size(); ++m) {
        const typelib::Member& described = description.members[m];
        SCOPED_TRACE(described.name);
        EXPECT_EQ(members[m].id, described.id);
        // A member has a result exactly when the description gives it a result type.
        EXPECT_EQ(members[m].hasResult, described.result.has_value());
        // Checked first so that the parameter loop cannot read past either list.
        ASSERT_EQ(members[m].params.size(), described.params.size());
        for (size_t p = 0; p < described.params.size(); ++p)
            EXPECT_EQ(members[m].params[p].type, described.params[p].type.vt)
                << described.params[p].name;
    }
}

// Seventeen dual interfaces, each checked against the description of its own name.
TEST(TypeLibraryTest, EveryDualInterfaceBindsItsSlotsWithTheDescribedTypes) {
    ExpectTableMatches<ILibrary>("ILibrary");
    ExpectTableMatches<ISession2>("ISession2");
    ExpectTableMatches<IKorrelBulk>("IKorrelBulk");
    ExpectTableMatches<IFolders>("IFolders");
    ExpectTableMatches<IFolder>("IFolder");
    ExpectTableMatches<IItem>("IItem");
    ExpectTableMatches<IStorageFiles>("IStorageFiles");
    ExpectTableMatches<IStorageFile>("IStorageFile");
    ExpectTableMatches<IOptions>("IOptions");
    ExpectTableMatches<IOption>("IOption");
    ExpectTableMatches<IItemsCol>("IItemsCol");
    ExpectTableMatches<IMsgStores>("IMsgStores");
    ExpectTableMatches<IMyAdviseSink>("IMyAdviseSink");
    ExpectTableMatches<IMDBImport>("IMDBImport");
    ExpectTableMatches<IKorrelExt>("IKorrelExt");
    ExpectTableMatches<IKorrelRestrict>("IKorrelRestrict");
    ExpectTableMatches<IKorrelProgress>("IKorrelProgress");
}

// Exactly 13 classes; ItemsCol's versioned ProgID adds ".1" to the version-independent one.
TEST(TypeLibraryTest, ClassesCarryTheirRegistryIdentities) {
    const auto& classes = TypeLibrary().classes;
    ASSERT_EQ(classes.size(), 13u);
    const typelib::CoClass* itemsCol = TypeLibrary().ClassOf(CLSID_ItemsCol);
    ASSERT_NE(itemsCol, nullptr);
    EXPECT_EQ(itemsCol->progId(), "korrel3.ItemsCol.1");
    EXPECT_EQ(itemsCol->versionIndependentProgId(), "korrel3.ItemsCol");
    EXPECT_EQ(itemsCol->description(), "ItemsCol Class");
    int free = 0;
    for (const auto& c : classes) {
        // Counts the classes registered with the "Free" threading model.
        free += std::string(c.threadingModel) == "Free";
        // Every default and source interface is one the library describes.
        EXPECT_NO_THROW(TypeLibrary().InterfaceNamed(c.defaultInterface));
        // A source interface is optional and null for classes that raise no events.
        if (c.sourceInterface) {
            EXPECT_NO_THROW(TypeLibrary().InterfaceNamed(c.sourceInterface));
        }
    }
    EXPECT_EQ(free, 2);  // Folder and MsgStores
}

TEST(TypeLibraryTest, TheIdlShowsDefaultsDirectionsAndTheSlotOrder) {
    // Renders the whole library as IDL text; the checks search it for exact substrings, so spacing
    // and attribute order count.
    std::string idl = typelib::ToIdl(TypeLibrary());
    // An optional VARIANT_BOOL parameter must carry defaultvalue(-1).
    EXPECT_NE(idl.find("HRESULT LockItem([in] BSTR EntryID, [in] BSTR StoreID, "
                       "[in, optional, defaultvalue(-1)] VARIANT_BOOL AutoUnlock);"),
              std::string::npos);
    // A by-reference event parameter is written as [in, out].
    EXPECT_NE(
        idl.find("HRESULT onItemAdded([in] IItem* Item, [in, out] VARIANT_BOOL* ignoreEvent);"),
        std::string::npos);
    EXPECT_NE(idl.find("helpstring(\"method DeleteItem. Removes information about item from Korrel "
                       "database\")"),
              std::string::npos);
    // DBPath (dispid 15) stands before DeleteItem (13).
    EXPECT_LT(idl.find("[id(15), propget"), idl.find("HRESULT DeleteItem"));
    // An event source is written as a dispinterface.
    EXPECT_NE(idl.find("dispinterface _IFolderEvents"), std::string::npos);
    EXPECT_NE(idl.find("noncreatable"), std::string::npos);
}

}  // namespace
