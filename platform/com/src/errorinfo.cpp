/*
 * Keeps a per-thread error object in the manner of COM error info. ReportError builds an
 * ErrorObject through its ICreateErrorInfo face, fills in the interface, source and description,
 * and stores it as the thread's current error. GetErrorInfo later hands it out once, emptying the
 * slot. Because the slot is thread_local, an error set on one thread is never seen by another.
 */
#include "com/errorinfo.h"

#include <string>

#include "com/bstr.h"

namespace com {

namespace {

class ErrorObject final : public ComObject<ErrorObject, IErrorInfo, ICreateErrorInfo> {
  public:
    HRESULT GetGUID(GUID* guid) override { return guid ? (*guid = guid_, S_OK) : E_INVALIDARG; }
    HRESULT GetSource(BSTR* out) override { return Hand(source_, out); }
    HRESULT GetDescription(BSTR* out) override { return Hand(description_, out); }
    HRESULT GetHelpFile(BSTR* out) override { return Hand(helpFile_, out); }
    HRESULT GetHelpContext(DWORD* out) override {
        return out ? (*out = helpContext_, S_OK) : E_INVALIDARG;
    }

    HRESULT SetGUID(REFIID guid) override { return guid_ = guid, S_OK; }
    HRESULT SetSource(LPCOLESTR text) override { return Keep(text, &source_); }
    HRESULT SetDescription(LPCOLESTR text) override { return Keep(text, &description_); }
    HRESULT SetHelpFile(LPCOLESTR text) override { return Keep(text, &helpFile_); }
    HRESULT SetHelpContext(DWORD context) override { return helpContext_ = context, S_OK; }

  private:
    // Each getter hands out a fresh BSTR copy of the stored text, which the caller then owns.
    static HRESULT Hand(const std::u16string& text, BSTR* out) {
        if (out == nullptr) return E_INVALIDARG;
        *out = Bstr(text).Detach();
        return S_OK;
    }
    // A null text is stored as an empty string rather than failing.
    static HRESULT Keep(LPCOLESTR text, std::u16string* field) {
        *field = text ? text : u"";
        return S_OK;
    }

    // Fields are written by the thread that builds the error and read after hand-over.
    GUID guid_{};
    std::u16string source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

// One slot per thread; setting a new error replaces the previous one.
ComPtr<IErrorInfo>& ThreadError() {
    thread_local ComPtr<IErrorInfo> current;
    return current;
}

}  // namespace

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
    ThreadError() = ComPtr<IErrorInfo>(info);
    return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
    if (info == nullptr) return E_INVALIDARG;
    *info = ThreadError().Detach();
    return *info ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (info == nullptr) return E_INVALIDARG;
    return MakeObject<ErrorObject>()->QueryInterface(ICreateErrorInfo::kIid,
                                                     reinterpret_cast<void**>(info));
}

HRESULT ReportError(std::u16string_view source, std::u16string_view description, REFIID iid,
                    HRESULT result) {
    ComPtr<ICreateErrorInfo> create;
    // If no error object can be made, the caller still gets its result, only without details.
    if (FAILED(CreateErrorInfo(create.Put()))) return result;
    create->SetGUID(iid);
    create->SetSource(std::u16string(source).c_str());
    create->SetDescription(std::u16string(description).c_str());
    auto info = QueryTo<IErrorInfo>(create.Get());
    SetErrorInfo(0, info.Get());
    return result;
}

}  // namespace com
