// Named properties: a property set and a number or a name, and the maps that give them
// property ids from 0x8000 (a store keeps one for all its messages, a message file its own).
#pragma once

#include <string>
#include <vector>

#include "mapi/mapidefs.h"

namespace mapi {

// A named property: a property set and a number (MNID_ID) or a name (MNID_STRING).
struct PropertyName {
    GUID set{};
    ULONG kind = MNID_ID;
    LONG id = 0;
    std::u16string name;
    friend bool operator==(const PropertyName&, const PropertyName&) = default;
};

// Where the named-property ids of an object come from. Ids are stable for the map's life.
class NameMap {
  public:
    // MAPI_E_NOT_FOUND for a name the map lacks, unless `create`.
    virtual HRESULT IdFromName(const PropertyName& name, bool create, ULONG* id) = 0;
    // MAPI_E_NOT_FOUND for an id the map does not give out.
    virtual HRESULT NameFromId(ULONG id, PropertyName* name) = 0;

  protected:
    ~NameMap() = default;
};

// A map held in memory: id 0x8000 + i is names()[i]. Not thread-safe; its owner guards it.
class MemoryNameMap final : public NameMap {
  public:
    HRESULT IdFromName(const PropertyName& name, bool create, ULONG* id) override;
    HRESULT NameFromId(ULONG id, PropertyName* name) override;
    const std::vector<PropertyName>& names() const { return names_; }
    // Appends a name at the next id (as a file lists them), even if it is there already.
    HRESULT Append(PropertyName name);

  private:
    std::vector<PropertyName> names_;
};

}  // namespace mapi
