// The procedures both merge engines run on one item once the engine has classified it: a
// new or changed item in a source folder is copied, marked, into the Plenara folders of its
// memberships; one in a Plenara folder is put into members' calendars or written back over
// its source item.
//
// The library-driven engine runs them with its variations: every item they write gets a
// fresh record in the sharing library (so that the next resend does not report the engine's
// own write), an appointment made in a Plenara folder goes to every member without a
// question, an edited copy is written back without rebuilding its siblings, and the rows of
// a source or Plenara folder that is really gone are forgotten.
//
// User-interface thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "merge/database.h"
#include "merge/merge_context.h"
#include "outlook/rdo.h"

namespace plenara {

enum class Driver { kStoreEvents, kLibrary };

class MergeProcedures {
  public:
    MergeProcedures(MergeContext& context, Driver driver) : context_(context), driver_(driver) {}

    // ItemAdd and ItemChange: the procedure for a new (`known` false) or changed item, by
    // whether its folder is a Plenara folder. Errors are logged under `procedure`.
    void Route(rdo::IRDOMail* item, bool known, const char* procedure);

    void OnAddedInFolder(rdo::IRDOMail* item);
    void OnChangedInFolder(rdo::IRDOMail* item);
    void OnAddedInGroup(rdo::IRDOMail* item);
    void OnChangedInGroup(rdo::IRDOMail* item);
    // `list` holds the edited copy; on return the copies to write back: the edited one, and
    // when the user says so its siblings, rebuilt from it.
    void CollectItems(std::vector<com::ComPtr<rdo::IRDOMail>>& list);

  private:
    bool libraryDriven() const { return driver_ == Driver::kLibrary; }
    // Whether this installation merges into the Plenara folder (see MergeClaims): a server
    // calendar another installation merges into is left to that one.
    bool MayMergeInto(const std::string& groupId, const std::string& storeId);
    // The debug-log text of a procedure: the library-driven ones carry "EX_" in front.
    std::string Named(const char* procedure) const;
    // The marked copy of `item` for one membership, recorded under `identity`.
    void AddCopy(rdo::IRDOMail* item, const CUser& member, const std::string& identity);
    void ReplaceCopy(rdo::IRDOMail* item, const CUser& member, rdo::IRDOFolder* group,
                     const std::string& oldCopy, long& line);
    // The library's record of an item the engine wrote describes it as written.
    void ReRegister(rdo::IRDOMail* item);
    std::vector<CUser> MembershipsOf(const std::string& folderId, const std::string& storeId);
    // The members a new appointment in a Plenara folder may go to, one per source folder;
    // those whose source folder does not open are left out (and, library-driven, forgotten
    // when the folder is gone).
    std::vector<CUser> CandidatesOf(const std::string& groupId, const std::string& storeId);
    std::string DefaultCalendarId();
    void WriteBack(rdo::IRDOMail* copy, const std::string& groupId, long& meetingStatus,
                   std::optional<std::string>& categories, long& line);
    com::ComPtr<rdo::IRDOMail> RebuildSibling(rdo::IRDOMail* edited, rdo::IRDOMail* sibling,
                                              const CItem& record, long& line);

    MergeContext& context_;
    const Driver driver_;
};

}  // namespace plenara
