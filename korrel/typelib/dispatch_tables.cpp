// The dispatch table of every dual interface: its description in the type library bound to
// its slots in korrel3.h, in slot order.
#include "korrel/dispatch_tables.h"

namespace korrel3 {

namespace {

template <class I, class... Slots>
const com::DispatchTable<I>& Bound(const char* name, Slots... slots) {
    // As a function-local static, the table is initialized once even if several threads make the
    // first call together. If BindDispatch or InterfaceNamed throws, the static stays
    // uninitialized and the next call tries again.
    static const com::DispatchTable<I> table =
        typelib::BindDispatch<I>(typelib::TypeLibrary().InterfaceNamed(name), slots...);
    return table;
}

}  // namespace

template <>
const com::DispatchTable<ILibrary>& DispatchOf<ILibrary>() {
    // The slots are listed in the same order as ILibrary's members in Interfaces(): Logon, Session
    // (get), ForceLogoff, Test.
    return Bound<ILibrary>("ILibrary", &ILibrary::Logon, &ILibrary::get_Session,
                           &ILibrary::ForceLogoff, &ILibrary::Test);
}

template <>
const com::DispatchTable<ISession2>& DispatchOf<ISession2>() {
    using S = ISession2;
    // The slot list follows the member order of ISession2 in Interfaces(), not DISPID order.
    // get_Options (12) and get_DBPath (15) come before DeleteItem (13) and get_Raw (14), so a new
    // slot must go where its member sits in that list.
    return Bound<S>("ISession2", &S::get_Folders, &S::get_StorageFiles, &S::ProcessStorageFile,
                    &S::ResumeJobs, &S::LockItem, &S::UnlockItem, &S::IsItemLocked, &S::DropLock,
                    &S::GetItemFromID, &S::ImportItem, &S::CancelResend, &S::get_Options,
                    &S::get_DBPath, &S::DeleteItem, &S::get_Raw);
}

template <>
const com::DispatchTable<IKorrelBulk>& DispatchOf<IKorrelBulk>() {
    return Bound<IKorrelBulk>("IKorrelBulk", &IKorrelBulk::BeginBulk, &IKorrelBulk::EndBulk);
}

template <>
const com::DispatchTable<IFolders>& DispatchOf<IFolders>() {
    using F = IFolders;
    // The first three slots are the shared collection members: _NewEnum (DISPID_NEWENUM), Item
    // (DISPID_VALUE) and Count (1). Add, Remove and Find follow with DISPIDs 2 to 4.
    return Bound<F>("IFolders", &F::get__NewEnum, &F::get_Item, &F::get_Count, &F::Add, &F::Remove,
                    &F::Find);
}

template <>
const com::DispatchTable<IFolder>& DispatchOf<IFolder>() {
    using F = IFolder;
    // A property with both accessors has a get slot followed by a put slot, matching the Get and
    // Put pairs that share one DISPID in the type library's IFolder entry.
    return Bound<F>("IFolder", &F::get_EntryID, &F::put_EntryID, &F::get_Raw, &F::get_CustomInfo,
                    &F::put_CustomInfo, &F::Resend, &F::get_StoreID, &F::put_StoreID, &F::Send,
                    &F::get_ID, &F::put_ID, &F::Validate, &F::CreateItem, &F::get_IgnoreEvents,
                    &F::put_IgnoreEvents, &F::get_Options, &F::OpenStore, &F::ResendEx,
                    &F::get_Restriction, &F::put_Restriction);
}

template <>
const com::DispatchTable<IItem>& DispatchOf<IItem>() {
    using T = IItem;
    // Slot order matches IItem's member list. put_ExcludedProperties is described there with an
    // in/out parameter, so its IDL form takes the array by pointer.
    return Bound<T>("IItem", &T::get_ID, &T::put_ID, &T::get_ExcludedProperties,
                    &T::put_ExcludedProperties, &T::get_Folder, &T::get_EntryID, &T::put_EntryID,
                    &T::get_Raw, &T::put_Raw, &T::Send, &T::get_CustomInfo, &T::put_CustomInfo,
                    &T::get_StoreID, &T::GetProperty, &T::Submit, &T::get_Action, &T::put_Action,
                    &T::DeleteProperty, &T::SaveToFile, &T::get_Stream, &T::put_Stream, &T::Display,
                    &T::get_UnRead, &T::put_UnRead);
}

template <>
const com::DispatchTable<IStorageFiles>& DispatchOf<IStorageFiles>() {
    using F = IStorageFiles;
    // The same three collection slots as IFolders come first, then Add (2) and Remove (3).
    return Bound<F>("IStorageFiles", &F::get__NewEnum, &F::get_Item, &F::get_Count, &F::Add,
                    &F::Remove);
}

template <>
const com::DispatchTable<IStorageFile>& DispatchOf<IStorageFile>() {
    using F = IStorageFile;
    return Bound<F>("IStorageFile", &F::get_Recipients, &F::put_Recipients, &F::get_Path,
                    &F::put_Path, &F::get_isLocked, &F::put_isLocked, &F::OpenFolder, &F::OpenItem,
                    &F::Delete, &F::Unlock, &F::Lock);
}

template <>
const com::DispatchTable<IOptions>& DispatchOf<IOptions>() {
    // IOptions has only the shared collection members, so it has exactly these three slots.
    return Bound<IOptions>("IOptions", &IOptions::get__NewEnum, &IOptions::get_Item,
                           &IOptions::get_Count);
}

template <>
const com::DispatchTable<IOption>& DispatchOf<IOption>() {
    return Bound<IOption>("IOption", &IOption::get_Name, &IOption::get_Value, &IOption::put_Value);
}

template <>
const com::DispatchTable<IItemsCol>& DispatchOf<IItemsCol>() {
    return Bound<IItemsCol>("IItemsCol", &IItemsCol::get_RawTable);
}

template <>
const com::DispatchTable<IMsgStores>& DispatchOf<IMsgStores>() {
    return Bound<IMsgStores>("IMsgStores", &IMsgStores::Add);
}

template <>
const com::DispatchTable<IMyAdviseSink>& DispatchOf<IMyAdviseSink>() {
    // No slots are given because the type library describes IMyAdviseSink with an empty member
    // list.
    return Bound<IMyAdviseSink>("IMyAdviseSink");
}

template <>
const com::DispatchTable<IMDBImport>& DispatchOf<IMDBImport>() {
    // No slots for the same reason: IMDBImport's description has no members.
    return Bound<IMDBImport>("IMDBImport");
}

template <>
const com::DispatchTable<IKorrelExt>& DispatchOf<IKorrelExt>() {
    using E = IKorrelExt;
    // onItemReceived has DISPID 7 and directly follows onItemDeleted (5). No member of IKorrelExt
    // uses DISPID 6, so slot position and DISPID differ from here on.
    return Bound<E>("IKorrelExt", &E::onItemResend, &E::onFolderReceived, &E::onItemAdded,
                    &E::onItemChanged, &E::onItemDeleted, &E::onItemReceived, &E::onPostprocess,
                    &E::get_DatabasePath, &E::get_ProductCode);
}

template <>
const com::DispatchTable<IKorrelRestrict>& DispatchOf<IKorrelRestrict>() {
    // IKorrelRestrict, like IKorrelExt and IKorrelProgress, is described with the extra
    // kClientImplemented flag.
    return Bound<IKorrelRestrict>("IKorrelRestrict", &IKorrelRestrict::RestrictTable);
}

template <>
const com::DispatchTable<IKorrelProgress>& DispatchOf<IKorrelProgress>() {
    return Bound<IKorrelProgress>("IKorrelProgress", &IKorrelProgress::SetLimits,
                                  &IKorrelProgress::Progress);
}

}  // namespace korrel3
