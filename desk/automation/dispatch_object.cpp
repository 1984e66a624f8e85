/*
 * Implements DispatchObject. Members are registered in order into a list whose position gives each
 * name its DISPID, and GetIDsOfNames maps a name to that number without regard to case. Invoke
 * picks the member by number and call kind, checks the argument count, copies the arguments into
 * first-first order and calls the function. Whenever a call fails, Invoke makes sure error
 * information describes it, keeping the member's own text when the member set one. The free
 * helpers read typed values out of Arguments with fallbacks and write results into the caller's
 * VARIANT.
 */
#include "dispatch_object.h"

#include "com/bstr.h"
#include "com/errorinfo.h"

namespace desk {

using namespace com;

namespace {

// A null name never matches; otherwise both sides are compared as Qt strings, ignoring case.
bool SameName(const std::string& name, LPCOLESTR candidate) {
    return candidate != nullptr &&
           QString::fromStdString(name).compare(
               QString::fromUtf16(reinterpret_cast<const char16_t*>(candidate)),
               Qt::CaseInsensitive) == 0;
}

// The description of a failure whose member gave none. Like the Redemption-style objects'
// texts it does not name the member: the caller knows what it called.
QString DescribeFailure(HRESULT hr) {
    struct Known {
        HRESULT hr;
        const char* text;
    };
    static const Known kKnown[] = {
        {DISP_E_BADINDEX, "There is no item at this index or with this name."},
        {DISP_E_PARAMNOTFOUND, "A required argument is missing."},
        {DISP_E_TYPEMISMATCH, "An argument has the wrong type."},
        {DISP_E_MEMBERNOTFOUND, "This member cannot be used this way on this object."},
        {DISP_E_NONAMEDARGS, "Arguments cannot be given by name."},
        {E_INVALIDARG, "An argument is not valid."},
        {RPC_E_DISCONNECTED, "The window or control this object stands for has closed."},
        {MAPI_E_NOT_FOUND, "The folder or item was not found."},
        {MAPI_E_NO_SUPPORT, "The item does not support this."},
        {E_OUTOFMEMORY, "Out of memory."},
    };
    // A linear search of the table; a result that is not listed gets a generic text.
    for (const Known& known : kKnown)
        if (known.hr == hr) return QString::fromLatin1(known.text);
    return QStringLiteral("The call failed.");
}

// Builds the text for a wrong argument count: {1,1} with 2 given reads "It takes 1 argument, not
// 2.", {0,5} with 6 given reads "It takes 0 to 5 arguments, not 6.", and {0,0} with 1 given reads
// "It takes no arguments, not 1."
QString DescribeArity(Arity arity, UINT given) {
    QString takes =
        arity.most == 0 ? QStringLiteral("It takes no arguments")
        : arity.least == arity.most
            ? QStringLiteral("It takes %1 argument%2")
                  .arg(arity.most)
                  .arg(arity.most == 1 ? "" : "s")
            : QStringLiteral("It takes %1 to %2 arguments").arg(arity.least).arg(arity.most);
    return QStringLiteral("%1, not %2.").arg(takes).arg(given);
}

}  // namespace

HRESULT Fail(HRESULT hr, const QString& description) {
    // Reports under a fixed source name with IDispatch as the interface, then hands back `hr`, so
    // members can write return Fail(...).
    return ReportError(u"Outlook",
                       std::u16string_view(reinterpret_cast<const char16_t*>(description.utf16()),
                                           static_cast<size_t>(description.size())),
                       IDispatch::kIid, hr);
}

DispatchObject::DispatchObject(std::vector<IID> eventSources)
    : points_(this, std::move(eventSources)) {}

DispatchObject& DispatchObject::Add(const char* name, WORD flags, MemberFunction call,
                                    Arity arity) {
    // Identifiers start at 1 and follow registration order, unless a member of the exact same name
    // already exists (case counts here). Get("Caption") takes 1, Put("Caption") reuses 1, and a
    // following Get("Tag") takes 3 because two entries exist.
    DISPID id = static_cast<DISPID>(members_.size() + 1);
    for (const Member& m : members_)
        if (m.name == name) id = m.id;  // a property's get and put share the identifier
    members_.push_back({name, id, flags, std::move(call), arity});
    return *this;
}

DispatchObject& DispatchObject::Get(const char* name, Arity arity, MemberFunction get) {
    // A getter also answers a method call, so a script that calls Item(1) as a method reaches it.
    return Add(name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, std::move(get), arity);
}
DispatchObject& DispatchObject::Put(const char* name, Arity arity, MemberFunction put) {
    // PUTREF is accepted too, so an assignment by reference reaches the same setter.
    return Add(name, DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF, std::move(put), arity);
}
DispatchObject& DispatchObject::Method(const char* name, Arity arity, MemberFunction method) {
    return Add(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(method), arity);
}

// Returns the last registered member with this number whose flags share a bit with `flags`. The
// get and the put of a property share a number and are told apart by their flags.
const DispatchObject::Member* DispatchObject::Find(DISPID id, WORD flags) const {
    const Member* found = nullptr;
    for (const Member& m : members_)
        if (m.id == id && (m.flags & flags) != 0) found = &m;
    return found;
}

HRESULT DispatchObject::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT DispatchObject::GetIDsOfNames(REFIID, LPCOLESTR* names, UINT count, LCID, DISPID* ids) {
    // All identifiers are first set to DISPID_UNKNOWN; only the member name, names[0], is looked
    // up.
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (const Member& m : members_)
        if (SameName(m.name, names[0])) {
            ids[0] = m.id;
            // Any further names are parameter names, which are never resolved: the member's id is
            // still filled in, but the call reports DISP_E_UNKNOWNNAME.
            return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;  // no named parameters
        }
    return DISP_E_UNKNOWNNAME;
}

HRESULT DispatchObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO*, UINT*) {
    const Member* found = Find(id, flags);
    if (found == nullptr) {
        // A lookup with every flag bit tells an unknown number apart from a known member called
        // the wrong way. A put on a getter-only name is read-only; any other call kind on a
        // setter-only name can only be set.
        bool known = Find(id, 0xFFFF) != nullptr;
        bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
        return Fail(DISP_E_MEMBERNOTFOUND,
                    !known ? QStringLiteral("The object has no member with number %1.").arg(id)
                    : put  ? QStringLiteral("The property is read-only.")
                           : QStringLiteral("The property can only be set."));
    }
    // The count includes a put's value, as Arity does, so Put's default {1,1} demands exactly the
    // value.
    UINT given = params != nullptr ? params->cArgs : 0;
    if (given < static_cast<UINT>(found->arity.least) ||
        given > static_cast<UINT>(found->arity.most))
        return Fail(DISP_E_BADPARAMCOUNT, DescribeArity(found->arity, given));
    Arguments args;
    if (params != nullptr) {
        bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
        // Named arguments are refused except on puts, where the value arrives as the named
        // DISPID_PROPERTYPUT argument.
        if (!put && params->cNamedArgs != 0)
            return Fail(DISP_E_NONAMEDARGS, DescribeFailure(DISP_E_NONAMEDARGS));
        // rgvarg holds the last argument first, so walking from the end gives Arguments in
        // first-first order. VariantCopyInd reads through by-reference arguments, so a member
        // changes only its own copies.
        for (UINT i = params->cArgs; i > 0; --i) {
            Variant value;
            HRESULT hr = VariantCopyInd(value.ptr(), &params->rgvarg[i - 1]);
            if (FAILED(hr)) return Fail(hr, DescribeFailure(hr));
            args.push_back(std::move(value));
        }
    }
    Variant ignored;
    // Cleared so that any error information present after the call can only have come from the
    // member.
    SetErrorInfo(0, nullptr);
    // A caller that wants no result passes null; the member still gets somewhere to write, and
    // `ignored` frees it.
    HRESULT hr = found->call(args, result != nullptr ? result : ignored.Put());
    if (SUCCEEDED(hr)) return hr;
    ComPtr<IErrorInfo> own;
    // GetErrorInfo hands over the thread's error object and clears it, so the member's own object
    // has to be set back before returning.
    if (GetErrorInfo(0, own.Put()) == S_OK && own) {
        SetErrorInfo(0, own.Get());  // the member's own words stay
        return hr;
    }
    return Fail(hr, DescribeFailure(hr));
}

HRESULT DispatchObject::EnumConnectionPoints(IEnumConnectionPoints** points) {
    return points_.EnumConnectionPoints(points);
}

HRESULT DispatchObject::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    return points_.FindConnectionPoint(iid, point);
}

HRESULT DispatchObject::Fire(const IID& source, DISPID id, std::vector<VARIANT> args) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // rgvarg wants the last argument first, hence the reversed copy; no named arguments are
    // passed.
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return points_.Fire(source, id, &params);
}

bool IsMissing(const Arguments& args, size_t index) {
    if (index >= args.size()) return true;
    const VARIANT& v = args[index].get();
    // An argument is missing when it lies beyond the count, is empty, or is the standard left-out
    // marker VT_ERROR with DISP_E_PARAMNOTFOUND.
    return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

QString TextArgument(const Arguments& args, size_t index) {
    if (IsMissing(args, index)) return {};
    // Converts a copy, so the stored argument keeps its type. A missing argument, a failed
    // conversion or a null BSTR gives an empty string.
    Variant text(args[index].get());
    if (FAILED(text.ChangeType(VT_BSTR)) || text.get().bstrVal == nullptr) return {};
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.get().bstrVal),
                              static_cast<qsizetype>(SysStringLen(text.get().bstrVal)));
}

LONG LongArgument(const Arguments& args, size_t index, LONG fallback) {
    if (IsMissing(args, index)) return fallback;
    Variant number(args[index].get());
    // Missing or unconvertible values give the fallback; the text "12" converts to 12.
    return SUCCEEDED(number.ChangeType(VT_I4)) ? number.get().lVal : fallback;
}

bool BoolArgument(const Arguments& args, size_t index, bool fallback) {
    if (IsMissing(args, index)) return fallback;
    Variant flag(args[index].get());
    return SUCCEEDED(flag.ChangeType(VT_BOOL)) ? flag.get().boolVal != VARIANT_FALSE : fallback;
}

// The detached VARIANT's contents pass to the caller, who frees them; the same holds for the other
// Return helpers.
HRESULT ReturnText(const QString& text, VARIANT* result) {
    *result = Variant(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<size_t>(text.size())))
                  .Detach();
    return S_OK;
}

HRESULT ReturnLong(LONG value, VARIANT* result) {
    *result = Variant(value).Detach();
    return S_OK;
}

HRESULT ReturnBool(bool value, VARIANT* result) {
    *result = Variant(value).Detach();
    return S_OK;
}

HRESULT ReturnObject(IDispatch* object, VARIANT* result) {
    *result = Variant(object).Detach();
    return S_OK;
}

QString HexText(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex().toUpper()); }

QByteArray FromHexText(const QString& text) { return QByteArray::fromHex(text.toLatin1()); }

}  // namespace desk
