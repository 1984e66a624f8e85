// What the RDO classes share: the session state every object keeps a reference to, the
// factories of the object classes, their dispatch tables, and property helpers.
//
// Threading: RDO objects are apartment-threaded. Each is used on the thread that created it
// (the session's thread, where MAPI was initialised); none guards its members with a lock.
// The store events are the exception and say so in store.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "com/dispatch.h"
#include "mapi/mapiinterfaces.h"
#include "mapi/property.h"
#include "mapi/util.h"
#include "outlook/rdo.h"

namespace rdo {

using com::ComPtr;
using com::GUID;
using com::S_OK;
using com::ULONG;
using mapi::Binary;
using mapi::GetProperty;
using mapi::NamedTag;
using mapi::Property;
using mapi::SetProperty;

// The logged-on MAPI session, shared by the session object and every object it hands out.
struct SessionState {
    ComPtr<mapi::IMAPISession> mapi;  // empty once logged off
    std::u16string profile;
};
using SessionPtr = std::shared_ptr<SessionState>;

// The object and lock counts of this server (DllCanUnloadNow).
com::ServerModule& Module();

// Rich error information for a failed call ("Redemption" as the source); returns `hr`.
HRESULT Fail(HRESULT hr, std::u16string_view what);

// Factories: each takes the opened MAPI object and hands out a new reference.
HRESULT NewStore(const SessionPtr& session, ComPtr<mapi::IMsgStore> store, IRDOStore** out);
HRESULT NewFolder(const SessionPtr& session, ComPtr<mapi::IMAPIFolder> folder, IRDOFolder** out);
HRESULT NewItem(const SessionPtr& session, ComPtr<mapi::IMessage> message, IRDOMail** out);
HRESULT NewStores(const SessionPtr& session, IRDOStores** out);
HRESULT NewFolders(const SessionPtr& session, ComPtr<mapi::IMAPIFolder> parent, IRDOFolders** out);
HRESULT NewItems(const SessionPtr& session, ComPtr<mapi::IMAPIFolder> folder, IRDOItems** out);
HRESULT NewRecipients(ComPtr<mapi::IMessage> message, IRDORecipients** out);

// Opening by entry identifier through the session; MAPI_E_NOT_FOUND without a session.
HRESULT OpenById(const SessionPtr& session, const Binary& entryId, ULONG expectedType,
                 ComPtr<IUnknown>* object);
HRESULT OpenFolderById(const SessionPtr& session, const Binary& entryId,
                       ComPtr<mapi::IMAPIFolder>* folder);
// The folder whose entry identifier is property `tag` of `object`, as an RDO folder.
HRESULT FolderOfProperty(const SessionPtr& session, mapi::IMAPIProp* object, ULONG tag,
                         IRDOFolder** folder);
// The store that holds an object with PR_STORE_ENTRYID.
HRESULT OpenStoreOf(const SessionPtr& session, mapi::IMAPIProp* object,
                    ComPtr<mapi::IMsgStore>* store);
// A store's default folder (rdoDefaultFolders).
HRESULT OpenDefaultFolder(const SessionPtr& session, mapi::IMsgStore* store, LONG kind,
                          ComPtr<mapi::IMAPIFolder>* folder);

// Entry identifiers as upper-case hex text and back (nullopt for text that is not hex).
BSTR HexOf(const Binary& bytes);
std::optional<Binary> BytesOfHex(BSTR text);
// A binary property as hex text ("" when missing).
HRESULT HexProperty(mapi::IMAPIProp* object, ULONG tag, BSTR* text);
// The object named by Outlook's path text "\\Store\Folder\Sub".
HRESULT FolderFromPath(const SessionPtr& session, std::u16string_view path,
                       ComPtr<mapi::IMAPIFolder>* folder);
// Case-insensitive comparison of names (ASCII letters fold).
bool SameName(std::u16string_view a, std::u16string_view b);

// FILETIME ticks (UTC) and OLE dates in local time.
DATE LocalDateOfTicks(std::int64_t ticks);
std::int64_t TicksOfLocalDate(DATE date);

// A property value as a VARIANT and back (the value converted to the tag's type).
HRESULT VariantOfProperty(const Property& property, VARIANT* out);
HRESULT PropertyOfVariant(ULONG tag, const VARIANT& value, Property* out);

// Dispatch tables of the dual interfaces.
const com::DispatchTable<IRDOSession>& SessionTable();
const com::DispatchTable<IRDOStores>& StoresTable();
const com::DispatchTable<IRDOStore>& StoreTable();
const com::DispatchTable<IRDOFolders>& FoldersTable();
const com::DispatchTable<IRDOFolder>& FolderTable();
const com::DispatchTable<IRDOItems>& ItemsTable();
const com::DispatchTable<IRDOMail>& MailTable();
const com::DispatchTable<IRDORecipients>& RecipientsTable();
const com::DispatchTable<IRDORecipient>& RecipientTable();
const com::DispatchTable<ISafeAppointmentItem>& SafeAppointmentTable();

template <class I, const com::DispatchTable<I>& (*Table)()>
using Dual = com::DispatchImpl<I, Table>;

}  // namespace rdo
