// What the cfb tool's parts share: messages, names as shown, the elements of a storage.
#include <cstdio>

#include "cfb_tool.h"
#include "com/bstr.h"

namespace cfbtool {

// Returns 1 so callers can hand the result straight back as the exit code.
int Complain(const std::string& thing, const std::string& what) {
    std::fprintf(stderr, "cfb: %s: %s\n", thing.c_str(), what.c_str());
    return 1;
}

std::string Explain(HRESULT hr) {
    struct Meaning {
        HRESULT code;
        const char* words;
    };
    static const Meaning kMeanings[] = {
        {STG_E_INVALIDHEADER, "not a compound file"},
        {STG_E_DOCFILECORRUPT, "the file is damaged"},
        {STG_E_FILENOTFOUND, "no such file"},
        {STG_E_PATHNOTFOUND, "the folder does not exist"},
        {STG_E_SHAREVIOLATION, "in use by another program"},
        {STG_E_ACCESSDENIED, "access denied"},
        {STG_E_READFAULT, "reading failed"},
        {STG_E_WRITEFAULT, "writing failed"},
        {STG_E_MEDIUMFULL, "the disk is full"},
        {STG_E_INVALIDNAME, "not a valid element name"},
        {STG_E_FILEALREADYEXISTS, "exists already"},
        {STG_E_TOOMANYOPENFILES, "too many open files"},
    };
    // Codes not in the table read "failed", and the code is always shown as eight hex digits after
    // the words.
    const char* words = "failed";
    for (const Meaning& meaning : kMeanings)
        if (meaning.code == hr) words = meaning.words;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return std::string(words) + " (" + code + ")";
}

std::string Shown(std::u16string_view name) {
    std::string text = Utf16ToUtf8(name);
    std::string shown;
    for (char c : text) {
        // Escaping works on the UTF-8 bytes: only bytes below 0x20 and 0x7F are written as \xNN,
        // so 0x05 becomes "\x05". Bytes of multi-byte characters are all 0x80 or higher and stay
        // as they are, which lets Unescaped in cfb.cpp reverse this.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

HRESULT Elements(IStorage* storage, std::vector<Element>* out) {
    ComPtr<IEnumSTATSTG> items;
    HRESULT hr = storage->EnumElements(0, nullptr, 0, items.Put());
    if (FAILED(hr)) return hr;
    STATSTG stat;
    // Elements are taken one at a time until Next returns anything but S_OK. Each name is copied
    // into the u16string and then freed, since the enumerator's caller owns it.
    while (items->Next(1, &stat, nullptr) == S_OK) {
        out->push_back({stat.pwcsName, stat.type == STGTY_STORAGE, stat.cbSize, stat.clsid});
        CoTaskMemFree(stat.pwcsName);
    }
    return S_OK;
}

}  // namespace cfbtool
