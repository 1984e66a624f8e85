/*
 * Emulates the Win32 registry API over hive files kept in the root's "registry" folder. The
 * predefined keys map straight to a hive file; every other HKEY is an id in a process-wide table
 * recording the hive, the path below its root and the granted access. Each call resolves the
 * handle, checks access, then runs inside the hive's Read or Write callback and walks the path
 * again from the root, so a key deleted through another handle shows up as ERROR_KEY_DELETED.
 * Write callbacks set `changed` only when they altered something. RegKey owns one handle and
 * closes it on reset.
 */
#include "win/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "hive_file.h"
#include "text.h"
#include "win/root.h"

namespace win {

using detail::HiveFile;
using detail::RegNode;
using detail::RegValue;

namespace {

using KeyPath = std::vector<std::string>;

// A snapshot of one open handle; the path is stored, not a node pointer, so it stays meaningful
// after other handles change the tree.
struct OpenKey {
    std::shared_ptr<HiveFile> hive;
    KeyPath path;  // components below the hive root
    REGSAM access = 0;
};

// Only these three predefined keys have hives; any other value is looked up as a table handle.
const char* HiveFileName(HKEY key) {
    if (key == HKEY_CLASSES_ROOT) return "HKCR.hive";
    if (key == HKEY_CURRENT_USER) return "HKCU.hive";
    if (key == HKEY_LOCAL_MACHINE) return "HKLM.hive";
    return nullptr;
}

// The process's table of open key handles, as Win32 keeps one per process; any thread may
// use it, `mutex_` guards it.
class KeyTable {
  public:
    // Ids start at 0x1000 and grow by 4, so the first handles are 0x1000, 0x1004, 0x1008; ids are
    // never reused.
    HKEY Add(OpenKey key) {
        std::lock_guard lock(mutex_);
        uintptr_t id = next_;
        next_ += 4;
        keys_.emplace(id, std::move(key));
        return reinterpret_cast<HKEY>(id);
    }
    bool Remove(HKEY key) {
        std::lock_guard lock(mutex_);
        return keys_.erase(reinterpret_cast<uintptr_t>(key)) > 0;
    }
    // Copies the entry out so that the lock is released before the hive is touched.
    bool Find(HKEY key, OpenKey* out) {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(reinterpret_cast<uintptr_t>(key));
        if (it == keys_.end()) return false;
        *out = it->second;
        return true;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<uintptr_t, OpenKey> keys_;
    uintptr_t next_ = 0x1000;
};

// Never destroyed: threads that outlive main (pools still ending at exit) may use the
// registry while static objects are torn down.
KeyTable& Keys() {
    static KeyTable* table = new KeyTable();
    return *table;
}

// A predefined key is resolved to its hive on every call, with an empty path and full access; a
// failure to open the hive becomes ERROR_CANTOPEN.
LONG Resolve(HKEY key, OpenKey* out) {
    if (const char* file = HiveFileName(key)) {
        try {
            out->hive = detail::OpenHiveFile(RootFolder("registry") / file);
        } catch (const std::exception&) {
            return ERROR_CANTOPEN;
        }
        out->path.clear();
        out->access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    return Keys().Find(key, out) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Splits "A\B\C" into its names; empty names (doubled or outer separators) are skipped.
LONG AppendPath(std::string_view subKey, KeyPath* path) {
    while (!subKey.empty()) {
        size_t cut = subKey.find('\\');
        std::string_view name = subKey.substr(0, cut);
        // The length limit is checked before empty names are dropped, and the depth limit counts
        // the handle's own path too.
        if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        if (!name.empty()) path->emplace_back(name);
        subKey = cut == std::string_view::npos ? std::string_view{} : subKey.substr(cut + 1);
    }
    // For example "A\\\\B\\" appends "A" and "B"; an empty subKey appends nothing.
    return path->size() > kMaxKeyDepth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Walks only the first `count` components, which lets callers test a handle's own key separately
// from the sub-key below it; the const_cast lets Read and Write callbacks share this helper.
RegNode* Walk(const RegNode& root, const KeyPath& path, size_t count) {
    auto* node = const_cast<RegNode*>(&root);
    for (size_t i = 0; i < count && node != nullptr; ++i)
        node = node->FindSubkey(path[i]);
    return node;
}

// Finds the key of an open handle, or ERROR_KEY_DELETED when it is gone.
LONG Locate(const RegNode& root, const OpenKey& key, RegNode** node) {
    *node = Walk(root, key.path, key.path.size());
    return *node != nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Runs `body` on the key of a handle that was opened with `needed` access.
LONG ReadKey(HKEY key, REGSAM needed, const std::function<LONG(const RegNode&)>& body) {
    OpenKey open;
    LONG result = Resolve(key, &open);
    if (result != ERROR_SUCCESS) return result;
    // Every requested bit must have been granted, e.g. KEY_SET_VALUE on a handle opened with only
    // KEY_QUERY_VALUE fails.
    if ((open.access & needed) != needed) return ERROR_ACCESS_DENIED;
    return open.hive->Read([&](const RegNode& root) {
        RegNode* node = nullptr;
        LONG found = Locate(root, open, &node);
        return found != ERROR_SUCCESS ? found : body(*node);
    });
}

LONG WriteKey(HKEY key, REGSAM needed, const std::function<LONG(RegNode&, bool*)>& body) {
    OpenKey open;
    LONG result = Resolve(key, &open);
    if (result != ERROR_SUCCESS) return result;
    if ((open.access & needed) != needed) return ERROR_ACCESS_DENIED;
    return open.hive->Write([&](RegNode& root, bool* changed) {
        RegNode* node = nullptr;
        LONG found = Locate(root, open, &node);
        return found != ERROR_SUCCESS ? found : body(*node, changed);
    });
}

// Copies `bytes` to a caller's buffer with Win32's size protocol.
LONG CopyOut(const std::vector<BYTE>& bytes, BYTE* data, DWORD* size) {
    // Data without a size is rejected; a null size with null data succeeds and reports nothing.
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    if (size == nullptr) return ERROR_SUCCESS;
    auto needed = static_cast<DWORD>(bytes.size());
    // A short buffer gets no bytes, only the needed size, e.g. 10 bytes into *size 4 sets *size to
    // 10 and returns ERROR_MORE_DATA.
    if (data != nullptr && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr && needed > 0) std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// Copies a name to a character buffer; sizes count characters, with the NUL going in.
LONG CopyName(const std::string& text, char* name, DWORD* nameSize) {
    if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
    // The buffer must hold the NUL as well, so "Run" needs *nameSize of at least 4; on success
    // *nameSize becomes 3, and on ERROR_MORE_DATA it is left unchanged.
    if (*nameSize <= text.size()) return ERROR_MORE_DATA;
    std::memcpy(name, text.c_str(), text.size() + 1);
    *nameSize = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

}  // namespace

// Builds an HKEY from a numeric constant, the form in which HiveFileName recognises the predefined
// keys.
HKEY PredefinedKey(DWORD value) {
    return reinterpret_cast<HKEY>(static_cast<uintptr_t>(value));
}

LONG RegOpenKeyEx(HKEY key, std::string_view subKey, DWORD, REGSAM access, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    OpenKey open;
    LONG status = Resolve(key, &open);
    if (status != ERROR_SUCCESS) return status;
    size_t baseDepth = open.path.size();
    status = AppendPath(subKey, &open.path);
    if (status != ERROR_SUCCESS) return status;
    status = open.hive->Read([&](const RegNode& root) {
        // Checks the handle's own key first so that a deleted parent reports ERROR_KEY_DELETED and
        // a missing sub-key reports ERROR_FILE_NOT_FOUND.
        if (Walk(root, open.path, baseDepth) == nullptr) return ERROR_KEY_DELETED;
        return Walk(root, open.path, open.path.size()) != nullptr ? ERROR_SUCCESS
                                                                  : ERROR_FILE_NOT_FOUND;
    });
    if (status != ERROR_SUCCESS) return status;
    // The new handle gets the access requested, independent of the access of the handle it was
    // opened from.
    open.access = access;
    *result = Keys().Add(std::move(open));
    return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, std::string_view subKey, DWORD, REGSAM access, HKEY* result,
                    DWORD* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    OpenKey open;
    LONG status = Resolve(key, &open);
    if (status != ERROR_SUCCESS) return status;
    size_t baseDepth = open.path.size();
    status = AppendPath(subKey, &open.path);
    if (status != ERROR_SUCCESS) return status;
    bool created = false;
    status = open.hive->Write([&](RegNode& root, bool* changed) {
        RegNode* node = Walk(root, open.path, baseDepth);
        if (node == nullptr) return ERROR_KEY_DELETED;
        // Existing components are reused and missing ones created, each new node and its parent
        // touched for their write times.
        for (size_t i = baseDepth; i < open.path.size(); ++i) {
            RegNode* child = node->FindSubkey(open.path[i]);
            if (child == nullptr) {
                auto fresh = std::make_unique<RegNode>();
                fresh->name = open.path[i];
                fresh->Touch();
                child = fresh.get();
                // The map key is the Fold form of the name, the same form DeleteKey erases by,
                // while the node keeps the name as given.
                node->subkeys.emplace(detail::Fold(open.path[i]), std::move(fresh));
                node->Touch();
                created = true;
            }
            node = child;
        }
        *changed = created;
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    open.access = access;
    *result = Keys().Add(std::move(open));
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    // Predefined keys are never in the table; closing one succeeds and does nothing.
    if (HiveFileName(key) != nullptr) return ERROR_SUCCESS;
    return Keys().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, BYTE* data, DWORD* size) {
    return ReadKey(key, KEY_QUERY_VALUE, [&](const RegNode& node) {
        const RegValue* value = node.FindValue(valueName);
        if (value == nullptr) return ERROR_FILE_NOT_FOUND;
        if (type != nullptr) *type = value->type;
        return CopyOut(value->data, data, size);
    });
}

LONG RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const BYTE* data, DWORD size) {
    if (valueName.size() > kMaxValueNameLength || (data == nullptr && size > 0))
        return ERROR_INVALID_PARAMETER;
    // The bytes are copied before the hive is locked; size zero with null data gives an empty
    // value.
    std::vector<BYTE> bytes(data, data + size);
    return WriteKey(key, KEY_SET_VALUE, [&](RegNode& node, bool* changed) {
        RegValue* value = node.FindValue(valueName);
        // Writing the same type and bytes again succeeds without touching the key or setting
        // `changed`.
        if (value != nullptr && value->type == type && value->data == bytes) return ERROR_SUCCESS;
        if (value == nullptr) {
            // New values are appended, so RegEnumValue lists values in the order they were first
            // set.
            node.values.push_back(RegValue{std::string(valueName), type, {}});
            value = &node.values.back();
        }
        value->type = type;
        value->data = std::move(bytes);
        node.Touch();
        *changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValue(HKEY key, std::string_view valueName) {
    return WriteKey(key, KEY_SET_VALUE, [&](RegNode& node, bool* changed) {
        auto it = std::find_if(node.values.begin(), node.values.end(), [&](const RegValue& v) {
            return detail::EqualsNoCase(v.name, valueName);
        });
        if (it == node.values.end()) return ERROR_FILE_NOT_FOUND;
        node.values.erase(it);
        node.Touch();
        *changed = true;
        return ERROR_SUCCESS;
    });
}

namespace {

// Deletes the key `subKey` below `key`, or `key` itself when `subKey` is empty. With
// `wholeTree` false a key that has sub-keys stays and the answer is ERROR_ACCESS_DENIED.
LONG DeleteKey(HKEY key, std::string_view subKey, bool wholeTree) {
    OpenKey open;
    LONG status = Resolve(key, &open);
    if (status != ERROR_SUCCESS) return status;
    size_t baseDepth = open.path.size();
    status = AppendPath(subKey, &open.path);
    if (status != ERROR_SUCCESS) return status;
    // Reached when both the handle's path and subKey are empty, e.g.
    // RegDeleteKey(HKEY_CURRENT_USER, "").
    if (open.path.empty()) return ERROR_ACCESS_DENIED;  // a hive root cannot go
    return open.hive->Write([&](RegNode& root, bool* changed) {
        if (Walk(root, open.path, baseDepth) == nullptr) return ERROR_KEY_DELETED;
        // The parent exists whenever the base check passed and subKey is empty, since it is then a
        // prefix of the handle's path; later calls on a handle whose own key was deleted get
        // ERROR_KEY_DELETED.
        RegNode* parent = Walk(root, open.path, open.path.size() - 1);
        RegNode* target = parent != nullptr ? parent->FindSubkey(open.path.back()) : nullptr;
        if (target == nullptr) return ERROR_FILE_NOT_FOUND;
        if (!wholeTree && !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
        // Erasing the node removes its whole subtree, so the wholeTree case needs no recursion.
        parent->subkeys.erase(detail::Fold(open.path.back()));
        parent->Touch();
        *changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace

LONG RegDeleteKey(HKEY key, std::string_view subKey) {
    return DeleteKey(key, subKey, false);
}

LONG RegDeleteTree(HKEY key, std::string_view subKey) {
    // With a subKey the key itself goes; without one the handle's key stays and only its values
    // and sub-keys are cleared.
    if (!subKey.empty()) return DeleteKey(key, subKey, true);
    return WriteKey(key, KEY_SET_VALUE, [](RegNode& node, bool* changed) {
        *changed = !node.values.empty() || !node.subkeys.empty();
        node.values.clear();
        node.subkeys.clear();
        if (*changed) node.Touch();
        return ERROR_SUCCESS;
    });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize) {
    return ReadKey(key, KEY_ENUMERATE_SUB_KEYS, [&](const RegNode& node) {
        if (index >= node.subkeys.size()) return ERROR_NO_MORE_ITEMS;
        // Steps `index` entries from the start of the sub-key map, so the order is the map's
        // iteration order.
        auto it = std::next(node.subkeys.begin(), index);
        return CopyName(it->second->name, name, nameSize);
    });
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize) {
    return ReadKey(key, KEY_QUERY_VALUE, [&](const RegNode& node) {
        if (index >= node.values.size()) return ERROR_NO_MORE_ITEMS;
        const RegValue& value = node.values[index];
        LONG result = CopyName(value.name, name, nameSize);
        if (result != ERROR_SUCCESS) return result;
        if (type != nullptr) *type = value.type;
        return CopyOut(value.data, data, dataSize);
    });
}

LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* values,
                     DWORD* maxValueNameLength, DWORD* maxValueLength, FILETIME* lastWrite) {
    // Lengths are in characters without the terminating NUL, and the call needs KEY_QUERY_VALUE
    // access.
    return ReadKey(key, KEY_QUERY_VALUE, [&](const RegNode& node) {
        size_t longestKey = 0, longestName = 0, longestData = 0;
        for (const auto& entry : node.subkeys)
            longestKey = std::max(longestKey, entry.second->name.size());
        for (const RegValue& value : node.values) {
            longestName = std::max(longestName, value.name.size());
            longestData = std::max(longestData, value.data.size());
        }
        if (subKeys != nullptr) *subKeys = static_cast<DWORD>(node.subkeys.size());
        if (maxSubKeyLength != nullptr) *maxSubKeyLength = static_cast<DWORD>(longestKey);
        if (values != nullptr) *values = static_cast<DWORD>(node.values.size());
        if (maxValueNameLength != nullptr) *maxValueNameLength = static_cast<DWORD>(longestName);
        if (maxValueLength != nullptr) *maxValueLength = static_cast<DWORD>(longestData);
        if (lastWrite != nullptr) *lastWrite = UInt64ToFileTime(node.lastWrite);
        return ERROR_SUCCESS;
    });
}

RegKey& RegKey::operator=(RegKey&& other) noexcept {
    // Self-assignment is skipped, since reset would otherwise close the handle about to be kept.
    if (this != &other) {
        reset();
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

void RegKey::reset() {
    if (key_ != nullptr) RegCloseKey(std::exchange(key_, nullptr));
}

LONG RegKey::Open(HKEY parent, std::string_view subKey, REGSAM access) {
    HKEY opened = nullptr;
    LONG result = RegOpenKeyEx(parent, subKey, 0, access, &opened);
    // On failure the object keeps whatever handle it held before.
    if (result == ERROR_SUCCESS) *this = RegKey(opened);
    return result;
}

LONG RegKey::Create(HKEY parent, std::string_view subKey, REGSAM access, DWORD* disposition) {
    HKEY opened = nullptr;
    LONG result =
        RegCreateKeyEx(parent, subKey, REG_OPTION_NON_VOLATILE, access, &opened, disposition);
    if (result == ERROR_SUCCESS) *this = RegKey(opened);
    return result;
}

LONG RegKey::QueryValue(std::string_view name, DWORD* type, std::vector<BYTE>* data) const {
    // The value may change between the two calls; ask again until the buffer fits.
    for (;;) {
        DWORD size = 0;
        // The first call passes no buffer and only learns the size.
        LONG result = RegQueryValueEx(key_, name, type, nullptr, &size);
        if (result != ERROR_SUCCESS) return result;
        data->resize(size);
        result = RegQueryValueEx(key_, name, type, data->data(), &size);
        if (result == ERROR_MORE_DATA) continue;
        // On success the vector is trimmed to the size actually copied.
        if (result == ERROR_SUCCESS) data->resize(size);
        return result;
    }
}

namespace {

LONG CollectNames(const std::function<LONG(DWORD, char*, DWORD*)>& enumerate,
                  std::vector<std::string>* names) {
    names->clear();
    // One buffer serves key names and value names; its size is always passed in full so each call
    // gets the same room.
    std::vector<char> buffer(kMaxValueNameLength + 1);
    for (DWORD index = 0;; ++index) {
        auto size = static_cast<DWORD>(buffer.size());
        LONG result = enumerate(index, buffer.data(), &size);
        // The end of the enumeration is success; any other error returns with the names collected
        // so far.
        if (result == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (result != ERROR_SUCCESS) return result;
        // After a successful call `size` is the name length without the NUL.
        names->emplace_back(buffer.data(), size);
    }
}

}  // namespace

LONG RegKey::SubKeyNames(std::vector<std::string>* names) const {
    return CollectNames(
        [&](DWORD i, char* name, DWORD* size) { return RegEnumKeyEx(key_, i, name, size); }, names);
}

LONG RegKey::ValueNames(std::vector<std::string>* names) const {
    return CollectNames(
        [&](DWORD i, char* name, DWORD* size) {
            return RegEnumValue(key_, i, name, size, nullptr, nullptr, nullptr);
        },
        names);
}

// Appends the terminating zero that REG_SZ data carries, e.g. "ab" becomes {'a', 'b', 0}.
std::vector<BYTE> RegStringBytes(std::string_view text) {
    std::vector<BYTE> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

}  // namespace win
