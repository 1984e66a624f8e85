// How many of a list of item IDs have a row in a library database's item table: what tests
// of durability and bulk writes count.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "library_db.h"

namespace korrel_test {

inline size_t ItemRowsIn(const korrel::LibraryDatabase& database,
                         const std::vector<std::string>& ids) {
    size_t found = 0;
    for (const std::string& id : ids) {
        korrel::LibraryStatement select(database, "Test::ItemRowsIn");
        std::unique_ptr<db::oledb::Rowset> rows;
        EXPECT_EQ(select.Prepare("SELECT ID FROM tblItem WHERE ID=?"), com::S_OK);
        select.command().SetString(1, id, korrel::kItemIdSize);
        EXPECT_EQ(select.Execute(nullptr, &rows), com::S_OK);
        found += rows && rows->MoveNext() == com::S_OK;
    }
    return found;
}

}  // namespace korrel_test
