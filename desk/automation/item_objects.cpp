/*
 * Builds the automation object for one stored appointment. Its properties read the appointment
 * from the store again on each call through a `read` lambda, and its writes save the whole
 * appointment back. The item's Write and Close events are hooked to any editor with the same entry
 * ID: one already open, and each opened later, reported by DeskApp's editorOpened signal. A shared
 * QObject `context` receives those connections. The Display member captures it, so the connections
 * last as long as the object's members. Recipients is a separate object made at each access, and
 * Display and Close work through desk's appointment editor.
 */
#include "item_objects.h"

#include <QEventLoop>
#include <QPointer>
#include <memory>

#include "ui/appointment_editor.h"
#include "ui/desk_app.h"

namespace desk {

using namespace com;

namespace {

// Fires `id` with its one by-reference Cancel argument; true when a sink set it.
bool FireCancellable(DispatchObject* item, DISPID id, bool cancel) {
    // Holding a reference here keeps the item alive until Fire has returned, even when a sink
    // drops its last reference during the event.
    ComPtr<DispatchObject> keep(item);  // a sink may release the item from inside the event
    // The Cancel value starts as the caller's. Sinks write through the by-reference VARIANT that
    // points at `value`, so one that sets it to VARIANT_TRUE makes this return true.
    VARIANT_BOOL value = cancel ? VARIANT_TRUE : VARIANT_FALSE;
    VARIANT argument{};
    argument.vt = VT_BYREF | VT_BOOL;
    argument.pboolVal = &value;
    item->Fire(DIID_ItemEvents, id, {argument});
    return value != VARIANT_FALSE;
}

// Lets the item's events follow `editor` while both live (`context` goes with the item).
void Follow(DispatchObject* item, QObject* context, AppointmentEditor* editor) {
    // Write always starts with Cancel false and its result is dropped, so a sink cannot undo a
    // save that has already happened. Both connections have `context` as receiver and end when it
    // or the editor is destroyed.
    QObject::connect(editor, &AppointmentEditor::saved, context,
                     [item] { FireCancellable(item, kItemWriteId, false); });
    // The editor's own cancel flag goes in as the starting Cancel and the sink's answer is written
    // back, so the editor stays open when a sink sets it.
    QObject::connect(editor, &AppointmentEditor::closing, context,
                     [item](bool* cancel) { *cancel = FireCancellable(item, kItemCloseId, *cancel); });
}

// Maps a Close(SaveMode) value onto the editor. kSave gives E_FAIL when SaveAndClose reports
// false, and a number outside the enum reaches E_INVALIDARG.
HRESULT CloseEditor(AppointmentEditor* editor, LONG mode) {
    switch (static_cast<SaveMode>(mode)) {
        case SaveMode::kSave:
            return editor->SaveAndClose() ? S_OK : E_FAIL;
        case SaveMode::kDiscard:
            editor->CloseWithoutSaving();
            return S_OK;
        case SaveMode::kPromptForSave:
            editor->close();  // the editor asks when something changed
            return S_OK;
    }
    return E_INVALIDARG;
}

// Name and address are copied when the object is made, so a recipient object does not follow later
// changes to the stored item.
ComPtr<DispatchObject> MakeRecipient(const Attendee& attendee) {
    auto object = MakeObject<DispatchObject>();
    object->Get("Name", [name = attendee.name](Arguments&, VARIANT* r) { return ReturnText(name, r); })
        .Get("Address", [address = attendee.address](Arguments&, VARIANT* r) {
            return ReturnText(address, r);
        });
    return object;
}

// The item's recipients, read from the store at each call; Add saves the new one at once.
ComPtr<DispatchObject> MakeRecipients(DeskApp& app, const FolderInfo& folder, const QByteArray& entryId) {
    // `read` captures app by reference and folder and entryId by value. Each call fills a fresh
    // Appointment, so Count and Item see changes made since the object was made.
    auto read = [&app, folder, entryId](Appointment* appointment) {
        return app.session().ReadAppointment(folder, entryId, appointment);
    };
    auto object = MakeObject<DispatchObject>();
    object->Get("Count", [read](Arguments&, VARIANT* r) -> HRESULT {
              Appointment a;
              HRESULT hr = read(&a);
              return FAILED(hr) ? hr : ReturnLong(static_cast<LONG>(a.attendees.size()), r);
          })
        .Get("Item", {1, 1}, [read](Arguments& args, VARIANT* r) -> HRESULT {
            Appointment a;
            HRESULT hr = read(&a);
            LONG index = LongArgument(args, 0);
            if (FAILED(hr)) return hr;
            // Item is 1-based: with 3 attendees, Item(1) is attendees[0] and Item(4) gives
            // DISP_E_BADINDEX.
            if (index < 1 || static_cast<size_t>(index) > a.attendees.size()) return DISP_E_BADINDEX;
            return ReturnObject(MakeRecipient(a.attendees[static_cast<size_t>(index - 1)]).Get(), r);
        })
        // An address no mailbox of the profile answers to stays as typed; sending it brings
        // the sender a non-delivery report.
        .Method("Add", {1, 1}, [&app, folder, entryId, read](Arguments& args, VARIANT* r) -> HRESULT {
            // Blank or all-space text gives E_INVALIDARG before anything is read or saved.
            QString text = TextArgument(args, 0).trimmed();
            if (text.isEmpty()) return E_INVALIDARG;
            // The attendee starts with the typed text as both name and address. ResolveAttendee
            // may replace them, and its result is not checked.
            Attendee attendee{text, text};
            app.session().ResolveAttendee(text, &attendee);
            Appointment a;
            // The appointment is read again just before the append and saved whole. The new
            // recipient object is returned only after the save succeeds.
            HRESULT hr = read(&a);
            if (FAILED(hr)) return hr;
            a.attendees.push_back(attendee);
            hr = app.session().SaveAppointment(folder, &a);
            return FAILED(hr) ? hr : ReturnObject(MakeRecipient(attendee).Get(), r);
        });
    return object;
}

}  // namespace

ComPtr<DispatchObject> MakeItem(DeskApp& app, const FolderInfo& shownIn, const QByteArray& entryId) {
    auto object = MakeObject<DispatchObject>(std::vector<IID>{DIID_ItemEvents});
    DispatchObject* item = object.Get();
    // The copy without its child tree is what every lambda below captures by value.
    FolderInfo folder = shownIn;
    folder.children.clear();
    // Connections of the item's events; they end with the item (the members hold it).
    auto context = std::make_shared<QObject>();
    // Editors opened later are matched by entry ID, and each match gets its own Follow.
    QObject::connect(&app, &DeskApp::editorOpened, context.get(),
                     [item, raw = context.get(), entryId](AppointmentEditor* editor) {
                         if (editor->entryId() == entryId) Follow(item, raw, editor);
                     });
    // Covers an editor already showing the item, such as one the user opened before the object was
    // asked for.
    if (AppointmentEditor* open = app.EditorOf(entryId)) Follow(item, context.get(), open);

    auto read = [&app, folder, entryId](Appointment* appointment) {
        return app.session().ReadAppointment(folder, entryId, appointment);
    };
    object->Get("EntryID", [entryId](Arguments&, VARIANT* r) { return ReturnText(HexText(entryId), r); })
        .Get("Subject", [read](Arguments&, VARIANT* r) -> HRESULT {
            Appointment appointment;
            HRESULT hr = read(&appointment);
            return FAILED(hr) ? hr : ReturnText(appointment.subject, r);
        })
        .Get("MeetingStatus", [read](Arguments&, VARIANT* r) -> HRESULT {
            Appointment appointment;
            HRESULT hr = read(&appointment);
            return FAILED(hr) ? hr : ReturnLong(appointment.meetingStatus, r);
        })
        .Put("MeetingStatus", [&app, folder, read](Arguments& args, VARIANT*) -> HRESULT {
            // The whole appointment is read first, so saving writes its other fields back
            // unchanged. The assigned value is taken from the last argument.
            Appointment appointment;
            HRESULT hr = read(&appointment);
            if (FAILED(hr)) return hr;
            appointment.meetingStatus = LongArgument(args, args.size() - 1);
            return app.session().SaveAppointment(folder, &appointment);
        })
        .Get("Recipients", [&app, folder, entryId](Arguments&, VARIANT* r) {
            // A new Recipients object is made at each read of the property.
            return ReturnObject(MakeRecipients(app, folder, entryId).Get(), r);
        })
        // The invitation, update or (with MeetingStatus 5) cancellation to the attendees;
        // MAPI_E_NO_SUPPORT for an item that is no meeting.
        .Method("Send", [&app, folder, entryId](Arguments&, VARIANT*) {
            return app.session().SendMeeting(folder, entryId);
        })
        .Method("Display", {0, 1}, [&app, folder, entryId, context](Arguments& args, VARIANT*) -> HRESULT {
            AppointmentEditor* editor = nullptr;
            HRESULT hr = app.OpenEditor(folder, entryId, &editor);
            if (FAILED(hr)) return hr;
            if (BoolArgument(args, 0)) {  // modal: the call returns once the editor has gone
                // The loop only starts while the editor still exists. Once the editor is gone, its
                // destroyed signal could no longer reach the loop to end it.
                QPointer<AppointmentEditor> shown(editor);
                QEventLoop loop;
                QObject::connect(editor, &QObject::destroyed, &loop, &QEventLoop::quit);
                if (shown) loop.exec();
            }
            return S_OK;
        })
        .Method("Close", {1, 1}, [&app, entryId](Arguments& args, VARIANT*) -> HRESULT {
            // A missing mode is refused before any editor is looked up.
            if (IsMissing(args, 0)) return DISP_E_PARAMNOTFOUND;
            AppointmentEditor* editor = app.EditorOf(entryId);
            LONG mode = LongArgument(args, 0, -1);
            // Modes 0 to 2 are accepted, so Close(3) gives E_INVALIDARG. With no editor showing
            // the item, a valid mode does nothing and answers S_OK.
            if (mode < 0 || mode > static_cast<LONG>(SaveMode::kPromptForSave)) return E_INVALIDARG;
            return editor ? CloseEditor(editor, mode) : S_OK;
        });
    return object;
}

}  // namespace desk
