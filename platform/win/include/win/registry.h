// The registry: hives HKEY_CLASSES_ROOT, HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE kept as
// files under the platform root, with the Win32 calls in their usual shape.
//
// Key and value names are UTF-8, compared without regard to ASCII case and stored with the
// case they were created with; "" names a key's default value. Sub-key paths use "\" as
// separator. Every call returns a Win32 error number (ERROR_SUCCESS on success); a damaged
// or foreign hive file gives ERROR_BADDB and is left as it is.
//
// Each change is written through to its hive file at once (write to "<hive>.new", then
// rename) under a lock file, so concurrent writers in several processes lose nothing and a
// writer killed at any moment leaves the hive as it was before or after its change.
// Handles may be used from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/time.h"
#include "win/types.h"

namespace win {

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

// Predefined keys (their numeric values are the Win32 ones).
HKEY PredefinedKey(DWORD value);
inline const HKEY HKEY_CLASSES_ROOT = PredefinedKey(0x80000000);
inline const HKEY HKEY_CURRENT_USER = PredefinedKey(0x80000001);
inline const HKEY HKEY_LOCAL_MACHINE = PredefinedKey(0x80000002);

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Limits of names and nesting.
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;
inline constexpr size_t kMaxKeyDepth = 512;

LONG RegOpenKeyEx(HKEY key, std::string_view subKey, DWORD options, REGSAM access, HKEY* result);
// Creates every missing key of the path. `disposition` (optional) tells whether the last
// key was created or opened.
LONG RegCreateKeyEx(HKEY key, std::string_view subKey, DWORD options, REGSAM access, HKEY* result,
                    DWORD* disposition);
LONG RegCloseKey(HKEY key);

// Win32's two-step protocol: with `data` null the type and size are reported; a buffer
// smaller than the value gives ERROR_MORE_DATA with the needed size in `*size`.
LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, std::string_view valueName);
// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED otherwise).
LONG RegDeleteKey(HKEY key, std::string_view subKey);
// Deletes a key with everything below it; with an empty `subKey` deletes everything below
// `key` and its values but keeps the key.
LONG RegDeleteTree(HKEY key, std::string_view subKey);

// Enumeration by index (sub-keys in name order, values in the order they were created);
// ERROR_NO_MORE_ITEMS past the end. Name sizes count characters with the terminating NUL
// going in and without it coming out.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize);
LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* values,
                     DWORD* maxValueNameLength, DWORD* maxValueLength, FILETIME* lastWrite);

// Replaces every "%NAME%" by the environment variable NAME (names are looked up exactly,
// then without regard to case; a few Windows names such as APPDATA, TEMP, USERPROFILE and
// USERNAME are supplied when the environment lacks them); unknown names stay as written.
// Returns the characters needed including the NUL; the text is copied when it fits `size`.
DWORD ExpandEnvironmentStrings(const char* source, char* destination, DWORD size);
std::string ExpandEnvironmentStrings(std::string_view source);

// An owned key handle; closes itself.
class RegKey {
  public:
    RegKey() = default;
    explicit RegKey(HKEY key) : key_(key) {}
    RegKey(RegKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    RegKey& operator=(RegKey&& other) noexcept;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { reset(); }

    LONG Open(HKEY parent, std::string_view subKey, REGSAM access = KEY_READ);
    LONG Create(HKEY parent, std::string_view subKey, REGSAM access = KEY_ALL_ACCESS,
                DWORD* disposition = nullptr);

    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }
    HKEY release() { return std::exchange(key_, nullptr); }
    void reset();

    // A value with its type; ERROR_FILE_NOT_FOUND when missing.
    LONG QueryValue(std::string_view name, DWORD* type, std::vector<BYTE>* data) const;
    // Sub-key names in enumeration order.
    LONG SubKeyNames(std::vector<std::string>* names) const;
    // Value names in enumeration order.
    LONG ValueNames(std::vector<std::string>* names) const;

  private:
    HKEY key_ = nullptr;
};

// The bytes of a string value as RegSetValueEx expects them: the text and its NUL.
std::vector<BYTE> RegStringBytes(std::string_view text);

}  // namespace win
