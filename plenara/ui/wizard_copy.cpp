/*
 * Copies every plain appointment of the wizard's source folders into the target Plenara folder,
 * stores each member and then the group, and undoes everything on cancel or failure. CopyAll
 * counts the items for the progress total, then runs CopyRow per row; copies_ and done_ accumulate
 * across rows, so Undo reaches every copy made so far and the progress value keeps rising. The
 * korrel registration comes last.
 */
#include "ui/wizard_copy.h"

#include <QString>

#include "app/debug_log.h"
#include "app/event_pump.h"
#include "app/host.h"
#include "app/host_error.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "merge/merge_sql.h"

namespace plenara {
namespace {

constexpr char kProcedure[] = "frmWizard_copyAllItems()";

com::ComPtr<rdo::IRDOItems> ItemsOf(rdo::IRDOFolder* folder, com::LONG* count) {
    com::ComPtr<rdo::IRDOItems> items;
    *count = 0;
    CheckRedemption(folder->get_Items(items.Put()), "The folder's items cannot be read", 20);
    CheckRedemption(items->get_Count(count), "The folder's items cannot be counted", 20);
    return items;
}

bool IsPlainAppointment(rdo::IRDOMail* item) {
    // Whole and case-insensitive: only the exact class IPM.Appointment is copied, so classes with
    // any suffix after it are skipped.
    return QString::fromStdString(ItemText(item, &rdo::IRDOMail::get_MessageClass))
               .compare(QStringLiteral("IPM.Appointment"), Qt::CaseInsensitive) == 0;
}

}  // namespace

int WizardCopy::ItemCount(const std::vector<WizardRow>& rows) const {
    try {
        int total = 0;
        for (const WizardRow& row : rows) {
            auto folder = OpenFolder(context_, row.key, row.tag);
            // One unopenable folder fails the whole count: the error is logged and 0 is returned,
            // making the progress range 0..0.
            if (!folder) throw HostError(ErrorInfo{91, "A source folder cannot be opened", "Plenara", 10});
            com::LONG count = 0;
            ItemsOf(folder.Get(), &count);
            total += count;
        }
        return total;
    } catch (const std::exception& error) {
        context_.host.LogException(error, "frmWizard_GetItemCount()", 10, LineComment(10));
        return 0;
    }
}

WizardCopy::Outcome WizardCopy::CopyAll(const std::vector<WizardRow>& rows, short schema,
                                        const std::string& userText, const Progress& progress,
                                        const std::function<bool()>& cancelled) {
    long line = 10;
    try {
        DebugLog(context_.host, 0, "Wizard started copying items");
        DoEvents();
        // If the count failed on an unopenable folder, copying still starts; CopyRow throws on
        // that same folder and the whole run is undone.
        const int total = ItemCount(rows);
        if (progress) progress(0, total);
        for (const WizardRow& row : rows) {
            if (!CopyRow(row, schema, userText, total, progress, cancelled, line)) {
                // A cancel undoes the copies of every row so far, not only those of the current
                // row.
                Undo();
                return Outcome::kCancelled;
            }
        }
        line = 60;
        DebugLog(context_.host, 1, "Wizard finished copying items");
        context_.database.AddGroup(target_.entryId, target_.storeId, schema);
        // Read back after writing, so an insert that did not take is caught and undone instead of
        // leaving copies with no group row.
        if (!context_.database.IsGroupFolder(target_.entryId, target_.storeId))
            throw HostError(ErrorInfo{5, "The Plenara folder's row cannot be written", "Plenara", line});
        line = 70;
        // A failed registration undoes nothing: the copies and rows stay, and the caller learns of
        // it through kNotRegistered.
        const bool registered = addFoldersToKorrel_ && addFoldersToKorrel_();
        DebugLog(context_.host, 2, "Wizard added folders to korrel collection");
        return registered ? Outcome::kDone : Outcome::kNotRegistered;
    } catch (const std::exception& error) {
        context_.host.LogException(error, kProcedure, line, LineComment(line));
        Undo();
        return Outcome::kUndone;
    }
}

bool WizardCopy::CopyRow(const WizardRow& row, short schema, const std::string& userText, int total,
                         const Progress& progress, const std::function<bool()>& cancelled, long& line) {
    line = 20;
    auto source = OpenFolder(context_, row.key, row.tag);
    if (!source) throw HostError(ErrorInfo{91, "A source folder cannot be opened", "Plenara", line});
    const RowMember member = MemberOfRow(row, userText);
    CUser user;
    user.UserName = member.name;
    user.UserType = member.type;
    user.Color = member.color;
    user.FolderID = row.key;
    user.fStoreID = row.tag;
    user.GroupID = target_.entryId;
    user.gStoreID = target_.storeId;
    com::LONG count = 0;
    auto items = ItemsOf(source.Get(), &count);
    // The pairings are committed a hundred at a time, as CopyItems does.
    constexpr com::LONG kPairingsPerCommit = 100;
    CDatabase::WriteBatch pairings(context_.database);
    BulkCopy bulk(context_, target_.folder.Get(), user, {member.marker, schema, member.color});
    for (com::LONG j = 1; j <= count; ++j) {
        line = 30;
        com::ComPtr<rdo::IRDOMail> item;
        CheckRedemption(items->Item(j, item.Put()), "A source item cannot be read", line);
        if (IsPlainAppointment(item.Get())) {
            const CItem pairing = bulk.CopyOne(item.Get(), line);
            copies_.push_back(pairing.gItemID);
            // copies_ spans all rows, so a commit falls on every hundredth copy of the whole run;
            // the Commit after the loop stores the rest of this row.
            if (copies_.size() % kPairingsPerCommit == 0) pairings.Commit();
        }
        DoEvents();
        ++done_;
        if (progress) progress(done_, total);
        // Checked after every item, appointment or not; a cancel leaves this row's copies made but
        // its member row unwritten, for Undo to remove.
        if (cancelled && cancelled()) return false;
    }
    pairings.Commit();
    line = 50;
    // The library's records of this member's copies are durable before the member is.
    bulk.Finish(line);
    DoEvents();
    context_.database.AddUser(user);
    auto stored = context_.database.OpenRecordset(sql::SelectMemberSettings(user.FolderID, user.GroupID));
    if (!stored || stored->eof())
        throw HostError(ErrorInfo{5, "The member's row cannot be written", "Plenara", line});
    return true;
}

void WizardCopy::Undo() {
    // Every step goes on when one fails: what can be removed is removed.
    for (const std::string& copy : copies_) ForgetLibraryRecord(context_, copy, target_.storeId);
    // A folder the wizard made is deleted whole; only if that fails, or the folder already
    // existed, are the copies deleted one by one, so a reused folder keeps its other items.
    if (target_.createdByWizard && target_.folder) {
        if (com::FAILED(target_.folder->Delete()))
            for (const std::string& copy : copies_) DeleteItemByID(context_, copy, target_.storeId);
    } else {
        for (const std::string& copy : copies_) DeleteItemByID(context_, copy, target_.storeId);
    }
    RemovePlenaraFolder(context_.database, target_.entryId, target_.storeId);
    DebugLog(context_.host, 3, "Wizard removed what it had made", std::to_string(copies_.size()) + " copies");
    copies_.clear();
}

}  // namespace plenara
