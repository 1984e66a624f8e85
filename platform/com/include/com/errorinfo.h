// Rich error information, kept per thread as OLE keeps it.
#pragma once

#include <string_view>

#include "com/automation.h"

namespace com {

struct IErrorInfo : IUnknown {
    static constexpr IID kIid = MakeGuid("1CF2B120-547D-101B-8E65-08002B2BD119");
    using Base = IUnknown;
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

  protected:
    ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
    static constexpr IID kIid = MakeGuid("22F03340-547D-101B-8E65-08002B2BD119");
    using Base = IUnknown;
    virtual HRESULT SetGUID(REFIID guid) = 0;
    virtual HRESULT SetSource(LPCOLESTR source) = 0;
    virtual HRESULT SetDescription(LPCOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPCOLESTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;

  protected:
    ~ICreateErrorInfo() = default;
};

struct ISupportErrorInfo : IUnknown {
    static constexpr IID kIid = MakeGuid("DF0B3D60-548F-101B-8E65-08002B2BD119");
    using Base = IUnknown;
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;

  protected:
    ~ISupportErrorInfo() = default;
};

// The calling thread's error object: SetErrorInfo replaces it (null clears), GetErrorInfo
// hands it out and clears it (S_FALSE when there is none).
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
HRESULT CreateErrorInfo(ICreateErrorInfo** info);

// Sets error information with `source`, `description` and interface `iid` and returns
// `result`, for a method that reports a rich error.
HRESULT ReportError(std::u16string_view source, std::u16string_view description, REFIID iid,
                    HRESULT result);

}  // namespace com
