// The korrel 3.0 type library as data: every interface with its members (names, dispatch
// identifiers, parameters with direction, optional flag and default), the enumerations and
// the classes with their registry identities. It is what IDispatch serves by name, what the
// registration writes, and what `korrelctl typelib` prints as IDL. BindDispatch ties an
// interface's description to its C++ slots (korrel3.h) in one table.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/dispatch.h"
#include "korrel/korrel3.h"

namespace korrel3::typelib {

// An automation type; `name` is the interface or enumeration behind VT_DISPATCH/VT_UNKNOWN
// or VT_I4 when there is one.
struct TypeRef {
    com::VARTYPE vt = com::VT_EMPTY;
    const char* name = nullptr;
};

struct Param {
    const char* name;
    TypeRef type;
    com::ParamDir dir = com::ParamDir::kIn;
    bool optional = false;
    std::optional<LONG> defaultValue = std::nullopt;
};

struct Member {
    const char* name;
    com::MemberKind kind;
    com::DISPID id;
    std::vector<Param> params;
    std::optional<TypeRef> result;  // the [out, retval] parameter
    std::string help;
};

enum InterfaceFlags : unsigned {
    kDual = 0x1,  // IDispatch plus the slots of korrel3.h
    kOleAutomation = 0x2,
    kDispatchOnly = 0x4,      // a source interface, reached through Invoke only
    kClientImplemented = 0x8  // the client implements it; the library calls it
};

struct Interface {
    const char* name;
    com::IID iid;
    unsigned flags;
    std::string help;
    std::vector<Member> members;  // in slot order
};

struct EnumValue {
    const char* name;
    LONG value;
};

struct Enumeration {
    const char* name;
    std::vector<EnumValue> values;
};

struct CoClass {
    const char* name;  // "Library"; the description is the name plus " Class"
    com::CLSID clsid;
    const char* threadingModel;  // "Apartment" or "Free"
    int scriptResource;          // the registration script's resource number
    const char* defaultInterface;
    const char* sourceInterface;  // nullptr when the class fires nothing
    bool creatable;

    std::string progId() const { return std::string("korrel3.") + name + ".1"; }
    std::string versionIndependentProgId() const { return std::string("korrel3.") + name; }
    std::string description() const { return std::string(name) + " Class"; }
};

struct Library {
    const char* name;
    const char* help;
    com::GUID libid;
    com::WORD major;
    com::WORD minor;
    std::vector<Enumeration> enumerations;
    std::vector<Interface> interfaces;
    std::vector<CoClass> classes;

    const Interface& InterfaceNamed(std::string_view wanted) const;
    const CoClass* ClassOf(const com::CLSID& clsid) const;
};

// The library's type library, built once.
const Library& TypeLibrary();

// The type library as IDL text.
std::string ToIdl(const Library& library);

// The dispatch table of interface I from its description and its C++ slots, given in slot
// order. std::logic_error when the slots and the description disagree in number or in the
// parameters of a member.
template <class I, class... Slots>
com::DispatchTable<I> BindDispatch(const Interface& description, Slots... slotPointers) {
    if (description.members.size() != sizeof...(Slots))
        throw std::logic_error(std::string("slots of ") + description.name +
                               " do not match the type library");
    com::DispatchTable<I> table;
    size_t index = 0;
    [[maybe_unused]] auto add = [&](auto slot) {
        const Member& member = description.members[index++];
        std::vector<com::ParamInfo> params;
        for (const Param& p : member.params)
            params.push_back({p.name, p.dir, p.optional, com::VT_EMPTY, p.defaultValue});
        table.Add(member.name, member.id, member.kind, slot, std::move(params));
        if (table.members().back().hasResult != member.result.has_value())
            throw std::logic_error(std::string("result of ") + description.name + "." +
                                   member.name + " does not match the type library");
    };
    (add(slotPointers), ...);
    return table;
}

}  // namespace korrel3::typelib
