// Message forms: the form manager, the form it loads for a message, and the interfaces a
// caller implements to host a form (message site, view context, view advise sink).
//
// The form stays in the caller's process. Opening it (`IMAPIForm::DoVerb` with kVerbOpen)
// shows the message in desk's item editor through desk's object model (Outlook.Application,
// started as a local server when it does not run); desk's editor reads and saves the stored
// message itself. The item's events reach the form in the apartment it was loaded in: a
// save is reported to the view advise sinks as OnSaved, the editor's closing as OnShutdown,
// after which the form lets go of its site, message and view context.
#pragma once

#include "com/objidl.h"
#include "mapi/mapiinterfaces.h"

namespace mapi {

struct IMAPIForm;
struct IMAPIViewContext;
struct IPersistMessage;

struct RECT {
    LONG left, top, right, bottom;
};

// Printing options a view hands a form (not used by desk's forms).
struct FORMPRINTSETUP {
    ULONG ulFlags;
    ULONG_PTR hDevMode;
    ULONG_PTR hDevNames;
    ULONG ulFirstPageNumber;
    ULONG fPrintAttachments;
};

inline constexpr LONG kVerbOpen = 0;

// IMAPIMessageSite::GetSiteStatus bits.
inline constexpr ULONG VCSTATUS_NEW_MESSAGE = 0x00000100;
inline constexpr ULONG VCSTATUS_SAVE = 0x00000004;
inline constexpr ULONG VCSTATUS_SUBMIT = 0x00000008;
// IMAPIViewContext::GetViewStatus bits.
inline constexpr ULONG VCSTATUS_NEXT = 0x00000001;
inline constexpr ULONG VCSTATUS_PREV = 0x00000002;
inline constexpr ULONG VCSTATUS_INTERACTIVE = 0x00000008;

// IMAPIForm::ShutdownForm options.
inline constexpr ULONG SAVEOPTS_SAVEIFDIRTY = 0;
inline constexpr ULONG SAVEOPTS_NOSAVE = 1;
inline constexpr ULONG SAVEOPTS_PROMPTSAVE = 2;

// IMAPIFormMgr::LoadForm flags.
inline constexpr ULONG MAPIFORM_EXACTMATCH = 0x00000020;

// What a view tells a form it hosts.
struct IMAPIFormAdviseSink : IUnknown {
    static constexpr IID kIid = MakeGuid("0002032F-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT OnChange(ULONG flags) = 0;
    virtual HRESULT OnActivateNext(const char* messageClass, ULONG status, ULONG flags,
                                   IPersistMessage** persist) = 0;

  protected:
    ~IMAPIFormAdviseSink() = default;
};

// What a form tells the view that opened it.
struct IMAPIViewAdviseSink : IUnknown {
    static constexpr IID kIid = MakeGuid("0002032B-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT OnShutdown() = 0;
    virtual HRESULT OnNewMessage() = 0;
    virtual HRESULT OnPrint(ULONG pageNumber, HRESULT status) = 0;
    virtual HRESULT OnSubmitted() = 0;
    virtual HRESULT OnSaved() = 0;

  protected:
    ~IMAPIViewAdviseSink() = default;
};

struct IMAPIViewContext : IUnknown {
    static constexpr IID kIid = MakeGuid("00020321-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
    virtual HRESULT SetAdviseSink(IMAPIFormAdviseSink* sink) = 0;
    virtual HRESULT ActivateNext(ULONG direction, const RECT* position) = 0;
    virtual HRESULT GetPrintSetup(ULONG flags, FORMPRINTSETUP** setup) = 0;
    virtual HRESULT GetSaveStream(ULONG* flags, ULONG* format, IStream** stream) = 0;
    virtual HRESULT GetViewStatus(ULONG* status) = 0;

  protected:
    ~IMAPIViewContext() = default;
};

struct IMAPIFormMgr;

// The message, its folder and store as the form's host offers them.
struct IMAPIMessageSite : IUnknown {
    static constexpr IID kIid = MakeGuid("00020370-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
    virtual HRESULT GetSession(IMAPISession** session) = 0;
    virtual HRESULT GetStore(IMsgStore** store) = 0;
    virtual HRESULT GetFolder(IMAPIFolder** folder) = 0;
    virtual HRESULT GetMessage(IMessage** message) = 0;
    virtual HRESULT GetFormManager(IMAPIFormMgr** manager) = 0;
    virtual HRESULT NewMessage(ULONG composeInFolder, IMAPIFolder* folder,
                               IPersistMessage* persist, IMessage** message,
                               IMAPIMessageSite** site, IMAPIViewContext** context) = 0;
    virtual HRESULT CopyMessage(IMAPIFolder* destination) = 0;
    virtual HRESULT MoveMessage(IMAPIFolder* destination, IMAPIViewContext* context,
                                const RECT* position) = 0;
    virtual HRESULT DeleteMessage(IMAPIViewContext* context, const RECT* position) = 0;
    virtual HRESULT SaveMessage() = 0;
    virtual HRESULT SubmitMessage(ULONG flags) = 0;
    virtual HRESULT GetSiteStatus(ULONG* status) = 0;

  protected:
    ~IMAPIMessageSite() = default;
};

// How a form takes and gives back its message.
struct IPersistMessage : IUnknown {
    static constexpr IID kIid = MakeGuid("0002032A-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
    virtual HRESULT GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT InitNew(IMAPIMessageSite* site, IMessage* message) = 0;
    virtual HRESULT Load(IMAPIMessageSite* site, IMessage* message, ULONG status,
                         ULONG messageFlags) = 0;
    virtual HRESULT Save(IMessage* message, ULONG sameAsLoad) = 0;
    virtual HRESULT SaveCompleted(IMessage* message) = 0;
    virtual HRESULT HandsOffMessage() = 0;

  protected:
    ~IPersistMessage() = default;
};

struct IMAPIForm : IUnknown {
    static constexpr IID kIid = MakeGuid("00020327-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
    virtual HRESULT SetViewContext(IMAPIViewContext* context) = 0;
    virtual HRESULT GetViewContext(IMAPIViewContext** context) = 0;
    virtual HRESULT ShutdownForm(ULONG saveOptions) = 0;
    virtual HRESULT DoVerb(LONG verb, IMAPIViewContext* context, ULONG_PTR parentWindow,
                           const RECT* position) = 0;
    virtual HRESULT Advise(IMAPIViewAdviseSink* sink, ULONG* connection) = 0;
    virtual HRESULT Unadvise(ULONG connection) = 0;

  protected:
    ~IMAPIForm() = default;
};

struct IMAPIFormMgr : IUnknown {
    static constexpr IID kIid = MakeGuid("00020322-0000-0000-C000-000000000046");
    using Base = IUnknown;
    // Loads the form for `messageClass` with `message` (IPersistMessage::Load with `site`,
    // `status` and `messageFlags`), gives it `context` when there is one, and returns its
    // interface `iid`.
    virtual HRESULT LoadForm(ULONG_PTR parentWindow, ULONG flags, const char* messageClass,
                             ULONG status, ULONG messageFlags, IMAPIFolder* folder,
                             IMAPIMessageSite* site, IMessage* message, IMAPIViewContext* context,
                             REFIID iid, void** form) = 0;

  protected:
    ~IMAPIFormMgr() = default;
};

// A form manager for `session`.
HRESULT MAPIOpenFormMgr(IMAPISession* session, IMAPIFormMgr** manager);

// The ProgID the forms open items with.
inline constexpr const char16_t* kFormApplicationProgId = u"Outlook.Application";

}  // namespace mapi
