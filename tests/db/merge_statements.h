// The merge engine's statements in the order a session issues them, with the rows each
// query gives. The Jet dialect's tests and the host's merge database tests both run them.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// One statement of a merge session with the rows it must give: each inner vector is one row with
// every cell as text, and an empty `rows` means either a statement that is not a query or a SELECT
// that finds nothing, as with the SELECT on Temp after its only row is deleted.
struct MergeStep {
    std::string sql;
    std::vector<std::vector<std::string>> rows;  // for a SELECT
};

// Order matters, since each step reads what earlier ones left: the third step finds 1 because of
// the INSERT before it, even with 'g1' and 's1' in lower case; 'O''Brien' reads back as O'Brien;
// gItemID is looked up as 'C2' only after the UPDATE sets it; and the final COUNT is 0 once the
// DELETE has run. Some steps carry leading spaces, tabs, newlines or a closing semicolon.
inline const std::vector<MergeStep> kMergeSteps = {
    {"SELECT COUNT(GroupID) FROM Groups WHERE GroupID = 'G1'", {{"0"}}},
    {"INSERT INTO Groups (GroupID,StoreID,color,ID) VALUES ('G1','S1',2,'{A}')", {}},
    {" SELECT COUNT(GroupID) FROM Groups WHERE GroupID = 'g1' AND StoreID = 's1'", {{"1"}}},
    {"SELECT color FROM Groups WHERE GroupID = 'G1' AND StoreID = 'S1'", {{"2"}}},
    {"SELECT Blank FROM Groups WHERE GroupID = 'G1' AND StoreID = 'S1'", {{"0"}}},
    {"UPDATE Groups SET Blank = 1 WHERE GroupID = 'G1' AND StoreID = 'S1'", {}},
    {"INSERT INTO Users (username,folderID,fStoreID,gStoreID,GroupID,color,type,ID) VALUES "
     "('O''Brien','F1','FS','S1','G1',3,1,'{B}')",
     {}},
    {"SELECT username,color,type FROM Users WHERE folderID = 'F1' AND GroupID = 'G1'",
     {{"O'Brien", "3", "1"}}},
    {"INSERT INTO Items (fItemID,gItemID,fItemModified,gItemModified,folderID,GroupID,ID,"
     "fStoreID,gStoreID) VALUES ('I1','C1','12/15/2026 10:30:00 AM','12/15/2026 "
     "10:31:05 AM','F1','G1','{X}','FS','S1')",
     {}},
    {"SELECT gItemID,ID FROM Items WHERE fItemID = 'I1' AND GroupID = 'G1'", {{"C1", "{X}"}}},
    {"UPDATE Items SET gItemID = 'C2' WHERE fItemID = 'I1' AND GroupID = 'G1'", {}},
    {"SELECT ID FROM Items WHERE fItemID = 'C2' OR gItemID = 'C2'", {{"{X}"}}},
    {"INSERT INTO Temp (ItemID,folderID,ID) VALUES ('I9','F1','{Y}')", {}},
    {"SELECT ID FROM Temp WHERE ItemID = 'I9' AND folderID = 'F1'", {{"{Y}"}}},
    {"DELETE FROM Temp WHERE ItemID = 'I9'", {}},
    {"SELECT ID FROM Temp", {}},
    {"\n\t\tDELETE * FROM Items WHERE gItemID = 'C2' AND gStoreID = 'S1';\n\t", {}},
    {"SELECT COUNT(gItemID) FROM Items WHERE GroupID = 'G1' AND ID = '{X}'", {{"0"}}},
};

}  // namespace testing_support
