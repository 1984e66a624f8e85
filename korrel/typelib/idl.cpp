// The type library written out as IDL, for readers of the interface and for `korrelctl
// typelib`.
#include <cstdio>
#include <sstream>

#include "korrel/type_library.h"

namespace korrel3::typelib {

namespace {

// A named type with VT_I4 comes from EnumRef and is written bare, e.g. "kr_Action". Any other
// named type comes from Ref and gets a pointer, e.g. "IFolder*". Unnamed types map by VARTYPE.
// Every VARTYPE not listed, including kVariantArray's VT_ARRAY | VT_VARIANT, falls to the default
// "SAFEARRAY(VARIANT)".
std::string TypeName(const TypeRef& type) {
    if (type.name != nullptr)
        return type.vt == com::VT_I4 ? type.name : std::string(type.name) + "*";
    switch (type.vt) {
        case com::VT_BSTR:
            return "BSTR";
        case com::VT_I4:
            return "long";
        case com::VT_UI4:
            return "unsigned long";
        case com::VT_BOOL:
            return "VARIANT_BOOL";
        case com::VT_VARIANT:
            return "VARIANT";
        case com::VT_UNKNOWN:
            return "IUnknown*";
        case com::VT_DISPATCH:
            return "IDispatch*";
        default:
            return "SAFEARRAY(VARIANT)";
    }
}

std::string Attributes(const Param& p) {
    // Only kIn and kInOut are handled here; the retval parameter is written separately by
    // WriteMember.
    std::string list = p.dir == com::ParamDir::kInOut ? "in, out" : "in";
    if (p.optional) list += ", optional";
    // Only numeric defaults exist. For example, an Optional parameter with fallback 5 yields "[in,
    // optional, defaultvalue(5)] ". The trailing space lets the caller append the type directly.
    if (p.defaultValue) list += ", defaultvalue(" + std::to_string(*p.defaultValue) + ")";
    return "[" + list + "] ";
}

std::string GuidText(const com::GUID& guid) {
    std::string text = win::GuidToString(guid);
    // Drops the first and last character of the string form, its enclosing braces, leaving the
    // bare GUID text that uuid() takes.
    return text.substr(1, text.size() - 2);
}

std::string DispIdText(com::DISPID id) {
    char text[16];
    // DISPIDs are signed, so %d prints DISPID_NEWENUM as "-4". Sixteen bytes hold any 32-bit value
    // with its sign and terminator.
    std::snprintf(text, sizeof text, "%d", id);
    return text;
}

// For example, Get("Count", 1, kLong) is written as `[id(1), propget, helpstring("property
// Count")] HRESULT Count([out, retval] long* pVal);`. The first flag keeps commas between
// parameters only.
void WriteMember(std::ostringstream& out, const Member& m) {
    const char* kind = m.kind == com::MemberKind::kGet   ? ", propget"
                       : m.kind == com::MemberKind::kPut ? ", propput"
                                                         : "";
    out << "    [id(" << DispIdText(m.id) << ")" << kind << ", helpstring(\"" << m.help
        << "\")] HRESULT " << m.name << "(";
    bool first = true;
    for (const Param& p : m.params) {
        std::string type = TypeName(p.type);
        // An in/out parameter is passed by reference, so ExcludedProperties' put becomes "[in,
        // out] SAFEARRAY(VARIANT)* value".
        if (p.dir == com::ParamDir::kInOut) type += "*";
        out << (first ? "" : ", ") << Attributes(p) << type << " " << p.name;
        first = false;
    }
    // The result always comes last, as pVal, with one more pointer level than TypeName gives, e.g.
    // "IFolder**" for a Ref result.
    if (m.result) out << (first ? "" : ", ") << "[out, retval] " << TypeName(*m.result) << "* pVal";
    out << ");\n";
}

void WriteInterface(std::ostringstream& out, const Interface& i) {
    out << "[\n    uuid(" << GuidText(i.iid) << "),\n";
    // The dual and oleautomation attributes come only from the flags. Dispatch-only entries in
    // Interfaces() carry neither.
    if (i.flags & kDual) out << "    dual,\n";
    if (i.flags & kOleAutomation) out << "    oleautomation,\n";
    out << "    helpstring(\"" << i.help << "\")\n]\n";
    if (i.flags & kDispatchOnly) {
        // The properties section is always empty. Every member of a dispinterface is listed under
        // methods.
        out << "dispinterface " << i.name << " {\n  properties:\n  methods:\n";
        for (const Member& m : i.members)
            WriteMember(out, m);
    } else {
        out << "interface " << i.name << " : IDispatch {\n";
        for (const Member& m : i.members)
            WriteMember(out, m);
    }
    out << "};\n\n";
}

void WriteClass(std::ostringstream& out, const CoClass& c) {
    out << "[\n    uuid(" << GuidText(c.clsid) << "),\n";
    // Seven of the thirteen classes in Classes() are not creatable and get this attribute.
    if (!c.creatable) out << "    noncreatable,\n";
    out << "    helpstring(\"" << c.description() << "\")\n]\ncoclass " << c.name << " {\n"
        << "    [default] interface " << c.defaultInterface << ";\n";
    // A source dispinterface is written only for classes that name one, e.g. Session2 with
    // _ISession2Events.
    if (c.sourceInterface)
        out << "    [default, source] dispinterface " << c.sourceInterface << ";\n";
    out << "};\n\n";
}

}  // namespace

std::string ToIdl(const Library& library) {
    std::ostringstream out;
    out << "[\n    uuid(" << GuidText(library.libid) << "),\n    version(" << library.major << "."
        << library.minor << "),\n    helpstring(\"" << library.help << "\")\n]\nlibrary "
        << library.name << "\n{\nimportlib(\"stdole2.tlb\");\n\n";
    // Enumerations are written before interfaces, so enum names used as parameter or result types,
    // such as kr_Action, are declared before use. Each value is followed by a comma, the last one
    // included.
    for (const Enumeration& e : library.enumerations) {
        out << "typedef enum {\n";
        for (const EnumValue& v : e.values)
            out << "    " << v.name << " = " << v.value << ",\n";
        out << "} " << e.name << ";\n\n";
    }
    // Interfaces and classes are written in their vector order, the order in which Interfaces()
    // and Classes() build them.
    for (const Interface& i : library.interfaces)
        WriteInterface(out, i);
    for (const CoClass& c : library.classes)
        WriteClass(out, c);
    out << "};\n";
    return out.str();
}

}  // namespace korrel3::typelib
