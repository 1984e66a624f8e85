// CLibAddin, the host's answer to the sharing library's callbacks: every item event is
// answered with ignoreEvent TRUE, also when what follows fails; the database path and the
// product code.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "merge/lib_addin.h"

namespace plenara_test {
namespace {

using com::VARIANT_BOOL;

TEST_F(HostTest, EveryItemCallbackAnswersIgnoreEventTrue) {
    host_->logger = std::make_unique<plenara::CErrorLogger>(*host_);
    int deletions = 0;
    plenara::LibAddinLinks links;
    links.databasePath = [] { return std::string("/home/ann/.local/share/Plenara/annOfficekorrel.mdb"); };
    links.deleteItem = [&](const std::string&, const std::string&, const std::string&) { ++deletions; };
    // No library-driven engine: onItemResend's call fails and is logged.
    auto addin = com::MakeObject<plenara::CLibAddin>(*host_, std::move(links));
    using Call = std::function<com::HRESULT(VARIANT_BOOL*)>;
    const std::pair<const char*, Call> calls[] = {
        {"onItemResend", [&](VARIANT_BOOL* ignore) { return addin->onItemResend(nullptr, nullptr, ignore); }},
        {"onItemAdded", [&](VARIANT_BOOL* ignore) { return addin->onItemAdded(nullptr, ignore); }},
        {"onItemChanged", [&](VARIANT_BOOL* ignore) { return addin->onItemChanged(nullptr, ignore); }},
        {"onItemDeleted", [&](VARIANT_BOOL* ignore) { return addin->onItemDeleted(nullptr, ignore); }},
        {"onItemReceived",
         [&](VARIANT_BOOL* ignore) { return addin->onItemReceived(nullptr, nullptr, ignore); }},
    };
    for (const auto& [name, call] : calls) {
        VARIANT_BOOL ignore = com::VARIANT_FALSE;
        EXPECT_EQ(call(&ignore), com::S_OK) << name;
        EXPECT_EQ(ignore, com::VARIANT_TRUE) << name;
    }
    EXPECT_EQ(deletions, 0);  // an item that cannot be read changes nothing
    EXPECT_NE(LibraryLog().find("CLibAddin_IKorrelExt_onItemResend() Line = 20"), std::string::npos)
        << LibraryLog();

    com::Bstr path, product;
    ASSERT_EQ(addin->get_DatabasePath(path.Put()), com::S_OK);
    EXPECT_EQ(path.utf8(), "/home/ann/.local/share/Plenara/annOfficekorrel.mdb");
    ASSERT_EQ(addin->get_ProductCode(product.Put()), com::S_OK);
    EXPECT_EQ(product.utf8(), "Plenara");
}

}  // namespace
}  // namespace plenara_test
