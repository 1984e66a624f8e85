// IMAPIProp for the service's objects: GetProps, GetPropList, SetProps, DeleteProps, CopyTo,
// CopyProps and the named-property calls, over hooks that each object fills in.
#pragma once

#include <vector>

#include "mapi/mapiinterfaces.h"
#include "mapi/memory.h"
#include "mapi/property.h"
#include "mapi/store_file.h"

namespace mapi {

// GetProps over a property list: every property, or those of `tags` (PT_UNSPECIFIED takes
// the stored type; 8-bit and Unicode strings convert into each other). A tag the list lacks
// comes back as PT_ERROR / MAPI_E_NOT_FOUND with MAPI_W_ERRORS_RETURNED.
HRESULT GetPropsFrom(const std::vector<Property>& all, const SPropTagArray* tags, ULONG* count,
                     SPropValue** props);
HRESULT GetPropListFrom(const std::vector<Property>& all, SPropTagArray** tags);
// Sets or replaces properties in a list; MAPI_E_INVALID_PARAMETER for values of types the
// service does not keep.
HRESULT SetPropsIn(std::vector<Property>* all, ULONG count, const SPropValue* props);
// Sets or replaces `incoming` in a list (values checked already).
void MergeProperties(std::vector<Property>* all, std::vector<Property> incoming);
// Makes `properties` what SetProps of them would keep: MAPI_E_TYPE_NO_SUPPORT for a value
// that does not match its type, MAPI_E_INVALID_PARAMETER for PT_ERROR, strings up to their
// first NUL (as their MAPI form ends there).
HRESULT AsSetPropsKeeps(std::vector<Property>* properties);
void DeletePropsIn(std::vector<Property>* all, const SPropTagArray* tags);
HRESULT IdsFromNames(NameMap& store, ULONG count, MAPINAMEID** names, ULONG flags,
                     SPropTagArray** tags);
HRESULT NamesFromIds(NameMap& store, SPropTagArray** tags, ULONG* count, MAPINAMEID*** names);

// Every property `object` gives (errors left out), and SetProps of a list on it.
HRESULT PropertiesOf(IMAPIProp* object, std::vector<Property>* properties);
HRESULT SetPropertiesOf(IMAPIProp* object, const std::vector<Property>& properties);
// The same, handing the values over as they are to an object of this service that holds its
// properties (PropertyHolder), without their MAPI form between.
HRESULT SetPropertiesOf(IMAPIProp* object, std::vector<Property>&& properties);

// An object of this service that holds its properties itself: it takes values as SetProps
// of them would, without the MAPI form (a copy of every value into a MAPI buffer and back).
class PropertyHolder {
  public:
    virtual HRESULT TakeProperties(std::vector<Property> properties) = 0;

  protected:
    ~PropertyHolder() = default;
};
// Gives the named properties among `props` (ids from 0x8000, as `source` numbers them) the
// ids `destination` has for their names, creating them there when new.
HRESULT MapNamedProperties(IMAPIProp* source, IMAPIProp* destination, std::vector<Property>* props);
// Whether a copy takes `tag`: CopyTo names what it leaves out (`exclude`), CopyProps what it
// takes (`include`). Tags compare by identifier.
bool CopyTakes(const SPropTagArray* exclude, const SPropTagArray* include, ULONG tag);
// Copies what CopyTo and CopyProps carry besides properties from `source` onto
// `destination`: a message's recipients (PR_MESSAGE_RECIPIENTS) and attachments
// (PR_MESSAGE_ATTACHMENTS), an attachment's embedded message (PR_ATTACH_DATA_OBJ), as
// CopyTakes says. Without MAPI_NOREPLACE they replace what the destination had.
HRESULT CopySubObjects(IMAPIProp* source, IMAPIProp* destination, const SPropTagArray* exclude,
                       const SPropTagArray* include, ULONG flags);

// The IMAPIProp part of interface I (IMessage, IMAPIFolder, IMsgStore, ...).
template <class I>
class MapiProp : public I {
  public:
    using Interface = I;

    HRESULT GetLastError(HRESULT, ULONG, MAPIERROR** error) override {
        if (error == nullptr) return MAPI_E_INVALID_PARAMETER;
        *error = nullptr;  // no further text than the code itself
        return S_OK;
    }
    HRESULT SaveChanges(ULONG flags) override { return Save(flags); }
    HRESULT GetProps(SPropTagArray* tags, ULONG, ULONG* count, SPropValue** props) override {
        if (count == nullptr || props == nullptr) return MAPI_E_INVALID_PARAMETER;
        if (const std::vector<Property>* held = HeldProperties())
            return GetPropsFrom(*held, tags, count, props);
        std::vector<Property> all;
        HRESULT hr = CurrentPropertiesFor(tags, &all);
        return FAILED(hr) ? hr : GetPropsFrom(all, tags, count, props);
    }
    HRESULT GetPropList(ULONG, SPropTagArray** tags) override {
        if (tags == nullptr) return MAPI_E_INVALID_PARAMETER;
        std::vector<Property> all;
        HRESULT hr = CurrentProperties(&all);
        return FAILED(hr) ? hr : GetPropListFrom(all, tags);
    }
    HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, IUnknown**) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT SetProps(ULONG count, SPropValue* props, SPropProblemArray** problems) override {
        if (problems) *problems = nullptr;
        if (props == nullptr && count > 0) return MAPI_E_INVALID_PARAMETER;
        return ChangeProperties(count, props);
    }
    HRESULT DeleteProps(SPropTagArray* tags, SPropProblemArray** problems) override {
        if (problems) *problems = nullptr;
        if (tags == nullptr) return MAPI_E_INVALID_PARAMETER;
        return RemoveProperties(tags);
    }
    // MAPI_DIALOG and MAPI_DECLINE_OK change nothing here (no user interface, one provider);
    // MAPI_NOREPLACE keeps what the destination has; MAPI_MOVE is not supported.
    HRESULT CopyTo(ULONG, LPCIID, SPropTagArray* exclude, ULONG_PTR, IMAPIProgress*, LPCIID,
                   void* destination, ULONG flags, SPropProblemArray** problems) override {
        return CopyInto(exclude, nullptr, destination, flags, problems);
    }
    HRESULT CopyProps(SPropTagArray* include, ULONG_PTR, IMAPIProgress*, LPCIID, void* destination,
                      ULONG flags, SPropProblemArray** problems) override {
        if (include == nullptr) return MAPI_E_INVALID_PARAMETER;
        return CopyInto(nullptr, include, destination, flags, problems);
    }
    HRESULT GetNamesFromIDs(SPropTagArray** tags, GUID*, ULONG, ULONG* count,
                            MAPINAMEID*** names) override {
        if (tags == nullptr || count == nullptr || names == nullptr)
            return MAPI_E_INVALID_PARAMETER;
        return NamesFromIds(NamesStore(), tags, count, names);
    }
    HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                            SPropTagArray** tags) override {
        if (tags == nullptr || (names == nullptr && count > 0)) return MAPI_E_INVALID_PARAMETER;
        return IdsFromNames(NamesStore(), count, names, flags, tags);
    }

  protected:
    ~MapiProp() = default;

    virtual HRESULT CurrentProperties(std::vector<Property>* all) = 0;
    // The properties as the object holds them, when it holds them all itself (null: ask
    // CurrentProperties): read in place, without a copy of every value (a body among them).
    virtual const std::vector<Property>* HeldProperties() const { return nullptr; }
    // What a GetProps of `tags` (null: all) needs; an object whose properties differ in cost
    // may leave out costly ones that are not asked for.
    virtual HRESULT CurrentPropertiesFor(const SPropTagArray*, std::vector<Property>* all) {
        return CurrentProperties(all);
    }
    virtual HRESULT ChangeProperties(ULONG, const SPropValue*) { return MAPI_E_NO_ACCESS; }
    virtual HRESULT RemoveProperties(const SPropTagArray*) { return MAPI_E_NO_ACCESS; }
    virtual HRESULT Save(ULONG) { return S_OK; }
    virtual NameMap& NamesStore() = 0;

  private:
    // Copies this object's properties (less `exclude`, or only `include`) onto the
    // destination with SetProps, then its recipients, attachments or embedded message; the
    // destination keeps them until it saves.
    HRESULT CopyInto(const SPropTagArray* exclude, const SPropTagArray* include, void* destination,
                     ULONG flags, SPropProblemArray** problems) {
        if (problems) *problems = nullptr;
        if (destination == nullptr) return MAPI_E_INVALID_PARAMETER;
        if (flags & MAPI_MOVE) return MAPI_E_NO_SUPPORT;
        auto* target = static_cast<IMAPIProp*>(destination);
        std::vector<Property> all, chosen, existing;
        const std::vector<Property>* source = HeldProperties();
        if (source == nullptr) {
            HRESULT hr = CurrentProperties(&all);
            if (FAILED(hr)) return hr;
            source = &all;
        }
        // What the destination maintains itself stays behind, but for the message flags
        // (read, unsent, ...), which a copy carries as MAPI's does.
        chosen.reserve(source->size());
        for (const Property& p : *source)
            if ((!IsMaintainedProperty(p.tag) || p.tag == PR_MESSAGE_FLAGS) &&
                CopyTakes(exclude, include, p.tag))
                chosen.push_back(p);
        HRESULT hr = MapNamedProperties(this, target, &chosen);
        if (SUCCEEDED(hr) && (flags & MAPI_NOREPLACE)) hr = PropertiesOf(target, &existing);
        std::erase_if(chosen, [&existing](const Property& p) {
            return FindProperty(existing, PROP_TAG(PT_UNSPECIFIED, PROP_ID(p.tag))) != nullptr;
        });
        if (SUCCEEDED(hr)) hr = SetPropertiesOf(target, std::move(chosen));
        return SUCCEEDED(hr) ? CopySubObjects(this, target, exclude, include, flags) : hr;
    }
};

// MapiProp over properties the object holds itself until it saves them (messages,
// attachments): changes go to `properties_` while `writable_`.
template <class I>
class HeldProps : public MapiProp<I>, public PropertyHolder {
  public:
    HRESULT TakeProperties(std::vector<Property> properties) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        HRESULT hr = AsSetPropsKeeps(&properties);
        return FAILED(hr) ? hr : ChangeHeld(std::move(properties));
    }

  protected:
    ~HeldProps() = default;

    HRESULT CurrentProperties(std::vector<Property>* all) override {
        *all = properties_;
        return S_OK;
    }
    const std::vector<Property>* HeldProperties() const override { return &properties_; }
    HRESULT ChangeProperties(ULONG count, const SPropValue* props) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        std::vector<Property> incoming;
        HRESULT hr = SetPropsIn(&incoming, count, props);
        return FAILED(hr) ? hr : ChangeHeld(std::move(incoming));
    }
    // Sets or replaces checked values (SetProps, and TakeProperties).
    virtual HRESULT ChangeHeld(std::vector<Property> incoming) {
        MergeProperties(&properties_, std::move(incoming));
        return S_OK;
    }
    HRESULT RemoveProperties(const SPropTagArray* tags) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        DeletePropsIn(&properties_, tags);
        return S_OK;
    }

    std::vector<Property> properties_;
    bool writable_ = false;
};

}  // namespace mapi
