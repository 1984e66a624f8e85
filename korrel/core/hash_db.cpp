#include "hash_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "mapi/util.h"
#include "md5.h"
#include "module.h"
#include "trace_log.h"
#include "win/types.h"

namespace korrel {

namespace {

// One length-prefixed UTF-16LE string; keys and records are ASCII, which goes without
// conversion.
void AppendString(std::string& out, const std::string& text) {
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::u16string wide = ascii ? std::u16string(text.begin(), text.end()) : com::Utf8ToUtf16(text);
    const auto count = static_cast<std::uint32_t>(2 * wide.size() + 2);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(count >> (8 * i)));
    for (char16_t c : wide) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    out.append(2, '\0');
}

// Reads one string at `at`; false when the bytes run out (the position stays). A null string
// reads as true with `isNull`.
bool ReadString(const std::string& data, size_t* at, std::string* text, bool* isNull) {
    if (data.size() - *at < 4) return false;
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i)
        count |= static_cast<std::uint32_t>(
                     static_cast<unsigned char>(data[*at + static_cast<size_t>(i)]))
                 << (8 * i);
    if (data.size() - *at - 4 < count) return false;
    const char* bytes = data.data() + *at + 4;
    *at += 4 + count;
    *isNull = count == 0;
    std::u16string wide;
    bool ascii = true;
    for (size_t i = 0; i + 1 < count; i += 2) {
        auto c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (c == 0) break;
        ascii = ascii && c < 0x80;
        wide.push_back(c);
    }
    *text = ascii ? std::string(wide.begin(), wide.end()) : com::Utf16ToUtf8(wide);
    return true;
}

constexpr long kErrorDiskFull = 112;

HRESULT ErrnoResult() {
    return HresultFromWin32(errno == ENOSPC ? kErrorDiskFull : win::ERROR_WRITE_FAULT);
}

}  // namespace

HashDb::~HashDb() {
    std::lock_guard lock(mutex_);
    scans_ = 0;
    if (!path_.empty()) SaveLocked();
}

std::string HashDb::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

HRESULT HashDb::Init(const std::string& directory) {
    std::string path = directory + name_ + ".dat";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return TraceFailure("CHashDB::Init", 1, HresultFromWin32(win::ERROR_PATH_NOT_FOUND));
    ::close(fd);
    {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    return FillMap();
}

HRESULT HashDb::FillMap() {
    std::lock_guard lock(mutex_);
    std::ifstream in(path_, std::ios::binary);
    if (!in)
        return TraceFailure("CHashDB::FillMap", 1, HresultFromWin32(win::ERROR_FILE_NOT_FOUND));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entries_.clear();
    size_t at = 0;
    std::string key, value;
    bool isNull = false;
    while (ReadString(data, &at, &key, &isNull) && !isNull) {
        if (!ReadString(data, &at, &value, &isNull)) {
            TraceFailure("CHashDB::FillMap", 2, com::E_FAIL);
            continue;  // the next key read fails too: the file ends here
        }
        entries_.insert_or_assign(key, value);
    }
    return com::S_OK;
}

HRESULT HashDb::SaveMap() {
    std::lock_guard lock(mutex_);
    return scans_ > 0 ? com::S_OK : SaveLocked();
}

HRESULT HashDb::SaveLocked() {
    if (path_.empty()) return com::S_OK;  // no file: only persistence is lost
    std::string data;
    data.reserve(entries_.size() * 256);
    for (const auto& [key, value] : entries_) {
        AppendString(data, key);
        AppendString(data, value);
    }
    const std::string temporary = path_ + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return TraceFailure("CHashDB::SaveMap", 1, ErrnoResult());
    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    bool ok = written == data.size() && ::fdatasync(fd) == 0;
    HRESULT hr = ok ? com::S_OK : ErrnoResult();
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), path_.c_str()) != 0) hr = ErrnoResult();
    if (com::FAILED(hr)) {
        ::unlink(temporary.c_str());
        return TraceFailure("CHashDB::SaveMap", 2, hr);
    }
    return com::S_OK;
}

std::string HashDb::Record(const std::string& hash, long flags) {
    return hash + '\t' + std::to_string(flags);
}

HashRecord HashDb::ParseRecord(const std::string& value) {
    HashRecord record;
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start <= value.size()) {
        size_t tab = value.find('\t', start);
        if (tab == std::string::npos) tab = value.size();
        if (tab > start) tokens.push_back(value.substr(start, tab - start));
        start = tab + 1;
    }
    if (!tokens.empty()) record.hash = tokens[0];
    if (tokens.size() > 1) {
        long flags = 0;
        const std::string& text = tokens[1];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), flags);
        record.flags = error == std::errc() ? flags : 0;  // as atoi: no digits read as 0
        (void)end;
    }
    return record;
}

HashRecord HashDb::GetHash(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? HashRecord{} : ParseRecord(it->second);
}

HashRecord HashDb::GetHash(const mapi::SBinary& entryId) const {
    return GetHash(mapi::HexFromBin(entryId.lpb, entryId.cb));
}

void HashDb::Store(const std::string& key, const std::string* hash, long flags) {
    if (hash == nullptr)
        entries_.erase(key);
    else
        entries_.insert_or_assign(key, Record(*hash, flags));
}

HRESULT HashDb::SetHash(const std::string& key, const std::string* hash, long flags) {
    std::lock_guard lock(mutex_);
    Store(key, hash, flags);
    return scans_ > 0 ? com::S_OK : SaveLocked();
}

HRESULT HashDb::SetHash(const mapi::SBinary& entryId, const std::string* hash, long flags) {
    return SetHash(mapi::HexFromBin(entryId.lpb, entryId.cb), hash, flags);
}

HRESULT HashDb::SetHash(const std::string& key, mapi::IMessage* message) {
    if (message == nullptr) return SetHash(key, nullptr, 0);
    mapi::SPropValue* raw = nullptr;
    HRESULT hr = mapi::HrGetOneProp(message, mapi::PR_LAST_MODIFICATION_TIME, &raw);
    mapi::MapiPtr<mapi::SPropValue> time(raw);
    if (com::FAILED(hr)) return TraceFailure("CHashDB::SetHash", 1, hr);
    std::string hash = Fingerprint(time->Value.ft.dwLowDateTime, time->Value.ft.dwHighDateTime);
    hr = mapi::HrGetOneProp(message, mapi::PR_MESSAGE_FLAGS, &raw);
    mapi::MapiPtr<mapi::SPropValue> flags(raw);
    if (com::FAILED(hr)) return TraceFailure("CHashDB::SetHash", 2, hr);
    long value = flags->Value.l;
    return SetHash(key, &hash, value);
}

void HashDb::BeginScan() {
    std::lock_guard lock(mutex_);
    ++scans_;
}

void HashDb::EndScan() {
    std::lock_guard lock(mutex_);
    if (scans_ > 0 && --scans_ == 0) SaveLocked();
}

std::vector<std::string> HashDb::Keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto& entry : entries_)
        keys.push_back(entry.first);
    return keys;
}

size_t HashDb::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string HashDirectoryFor(const std::string& databasePath) {
    size_t slash = databasePath.find_last_of("\\/");
    std::string folder = slash == std::string::npos ? "." : databasePath.substr(0, slash);
    std::string file = slash == std::string::npos ? databasePath : databasePath.substr(slash + 1);
    size_t dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    return folder + "/krdata/" + base + "/";
}

}  // namespace korrel
