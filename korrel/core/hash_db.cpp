#include "hash_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "com/bstr.h"
#include "data_files.h"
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

// Reads one string at `at`; false when the bytes run out. A null string reads as true with
// `isNull`. ASCII text (all keys and records) is taken over without conversion.
bool ReadString(const std::string& data, size_t* at, std::string* text, bool* isNull) {
    if (data.size() - *at < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + *at);
    const std::uint32_t count =
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    if (data.size() - *at - 4 < count) return false;
    const unsigned char* bytes = p + 4;
    *at += 4 + count;
    *isNull = count == 0;
    text->clear();
    text->reserve(count / 2);
    size_t i = 0;
    for (; i + 1 < count; i += 2) {
        if (bytes[i + 1] != 0 || bytes[i] >= 0x80) break;
        if (bytes[i] == 0) return true;  // the terminator
        text->push_back(static_cast<char>(bytes[i]));
    }
    if (i + 1 >= count) return true;
    std::u16string wide(text->begin(), text->end());  // not ASCII: convert the rest
    for (; i + 1 < count; i += 2) {
        auto c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (c == 0) break;
        wide.push_back(c);
    }
    *text = com::Utf16ToUtf8(wide);
    return true;
}


constexpr long kErrorTooManyOpenFiles = 4;
constexpr long kErrorFilenameExcedRange = 206;
constexpr long kErrorOpenFailed = 110;

// Why a file did not open, as the Win32 error it would have been.
HRESULT OpenErrorResult(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return HresultFromWin32(win::ERROR_PATH_NOT_FOUND);
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return HresultFromWin32(win::ERROR_ACCESS_DENIED);
        case ENOSPC:
            return HresultFromWin32(kErrorDiskFull);
        case ENAMETOOLONG:
            return HresultFromWin32(kErrorFilenameExcedRange);
        case EMFILE:
        case ENFILE:
            return HresultFromWin32(kErrorTooManyOpenFiles);
        default:
            return HresultFromWin32(kErrorOpenFailed);
    }
}

}  // namespace

void HashDb::JournalFile::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

HashDb::~HashDb() {
    std::unique_lock lock(mutex_);
    scans_ = 0;
    Save(lock, SaveWhen::kStale);
}

std::string HashDb::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

HRESULT HashDb::Init(const std::string& directory) {
    std::string path = directory + name_ + ".dat";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return TraceFailure("CHashDB::Init", 1, OpenErrorResult(errno));
    ::close(fd);
    {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    return FillMap();
}

HRESULT HashDb::FillMap() {
    std::lock_guard saving(saveMutex_);
    std::lock_guard lock(mutex_);
    std::string data;
    if (!ReadWholeFile(path_, &data))
        return TraceFailure("CHashDB::FillMap", 1, HresultFromWin32(win::ERROR_FILE_NOT_FOUND));
    entries_.clear();
    size_t at = 0;
    std::string key, value;
    bool isNull = false;
    while (ReadString(data, &at, &key, &isNull) && !isNull) {
        if (!ReadString(data, &at, &value, &isNull)) {
            TraceFailure("CHashDB::FillMap", 2, com::E_FAIL);
            continue;  // the next key read fails too: the file ends here
        }
        // Files are written in key order, so the hint makes each insertion constant time.
        auto hint = entries_.lower_bound(key);
        if (hint != entries_.end() && hint->first == key)
            hint->second = value;
        else
            entries_.emplace_hint(hint, key, value);
    }
    fileBytes_ = data.size();
    savedGeneration_ = ++generation_;
    journal_.Close();
    journalBytes_ = 0;
    journalUsable_ = true;
    std::string journal;
    if (ReadWholeFile(JournalPath(), &journal)) {
        journalBytes_ = Replay(journal);
        // A torn last record is cut off, or the next append would follow it unreadably.
        if (journalBytes_ < journal.size() &&
            ::truncate(JournalPath().c_str(), static_cast<off_t>(journalBytes_)) != 0) {
            TraceFailure("CHashDB::FillMap", 3, ErrnoResult());
            journalUsable_ = false;  // changes go to the file until a save empties the journal
        }
    }
    return com::S_OK;
}

// Record by record: the key, then the record or a null string for a removal. Replaying a
// record sets what the change set, so a record the file holds already changes nothing.
size_t HashDb::Replay(const std::string& journal) {
    size_t at = 0, whole = 0;
    std::string key, value;
    bool isNull = false;
    while (ReadString(journal, &at, &key, &isNull) && !isNull &&
           ReadString(journal, &at, &value, &isNull)) {
        ++generation_;
        if (isNull)
            entries_.erase(key);
        else
            entries_.insert_or_assign(key, value);
        whole = at;
    }
    return whole;
}

HRESULT HashDb::SaveMap() {
    std::unique_lock lock(mutex_);
    return Save(lock, SaveWhen::kStale);
}

bool HashDb::SaveIsDue(SaveWhen when) const {
    if (path_.empty() || scans_ > 0) return false;  // no file: only persistence is lost
    switch (when) {
        case SaveWhen::kStale:  // a file that holds every entry is not written again
            return generation_ != savedGeneration_ || journalBytes_ > 0;
        case SaveWhen::kDue:
            return scanGeneration_ > savedGeneration_ ||
                   journalBytes_ > std::max(fileBytes_, journalLimit_);
    }
    return false;
}

// The entries are copied out under the entries lock; the file is written and synced without
// it, so readers and writers of the entries do not wait for the disk. Changes made meanwhile
// are journaled after the records the new file holds, and stay in the journal.
HRESULT HashDb::Save(std::unique_lock<std::mutex>& lock, SaveWhen when) {
    lock.unlock();
    std::lock_guard saving(saveMutex_);
    lock.lock();
    if (!SaveIsDue(when)) {
        lock.unlock();
        return com::S_OK;
    }
    std::string data;
    data.reserve(entries_.size() * 256);
    for (const auto& [key, value] : entries_) {
        AppendString(data, key);
        AppendString(data, value);
    }
    const std::string path = path_;
    const std::uint64_t generation = generation_;
    const size_t journaled = journalBytes_;
    lock.unlock();

    HRESULT hr = ReplaceFile(path, data);
    if (com::FAILED(hr)) return TraceFailure("CHashDB::SaveMap", 2, hr);
    // Until the rename is on disk, the old file and the whole journal stay what loads.
    if (!SyncFolderOf(path)) TraceFailure("CHashDB::SaveMap", 3, ErrnoResult());
    lock.lock();
    savedGeneration_ = generation;
    fileBytes_ = data.size();
    DropSavedJournal(journaled);
    lock.unlock();
    return com::S_OK;
}

// A kill before the journal shrinks leaves records the file holds in front of the newer
// ones: replayed over the file, they change nothing the later records do not set again.
void HashDb::DropSavedJournal(size_t saved) {
    const std::string path = JournalPath();
    if (journalBytes_ == saved) {
        // Nothing was journaled while the file was written: the journal empties.
        const bool emptied = journal_.fd() >= 0
                                 ? ::ftruncate(journal_.fd(), 0) == 0
                                 : ::truncate(path.c_str(), 0) == 0 || errno == ENOENT;
        if (emptied || ::unlink(path.c_str()) == 0) {
            if (!emptied) journal_.Close();
            journalBytes_ = 0;
            journalUsable_ = true;
            return;
        }
        TraceFailure("CHashDB::SaveMap", 4, ErrnoResult());
        return;  // the journal keeps replaying what the file holds: harmless
    }
    // Changes journaled meanwhile move to a journal of their own, which replaces this one.
    std::string journal;
    if (!ReadWholeFile(path, &journal) || journal.size() < journalBytes_) {
        TraceFailure("CHashDB::SaveMap", 5, com::E_FAIL);
        return;
    }
    HRESULT hr = ReplaceFile(path, journal.substr(saved, journalBytes_ - saved));
    if (com::FAILED(hr)) {
        TraceFailure("CHashDB::SaveMap", 5, hr);
        return;
    }
    journal_.Close();  // it wrote to the replaced journal
    journalBytes_ -= saved;
    journalUsable_ = true;
}

std::string HashDb::Record(const std::string& hash, long flags) {
    return hash + '\t' + std::to_string(flags);
}

HashRecord HashDb::ParseRecord(const std::string& value) {
    HashRecord record;
    ParseRecord(value, &record);
    return record;
}

void HashDb::ParseRecord(const std::string& value, HashRecord* record) {
    // Tab-separated tokens, empty ones skipped: the hash, then the flags.
    record->hash.clear();
    record->flags = -1;
    int token = 0;
    size_t start = 0;
    while (start < value.size() && token < 2) {
        size_t tab = value.find('\t', start);
        if (tab == std::string::npos) tab = value.size();
        if (tab > start) {
            if (token == 0) {
                record->hash.assign(value, start, tab - start);
            } else {
                long flags = 0;
                auto result = std::from_chars(value.data() + start, value.data() + tab, flags);
                record->flags = result.ec == std::errc() ? flags : 0;  // as atoi: no digits is 0
            }
            ++token;
        }
        start = tab + 1;
    }
}

HashRecord HashDb::GetHash(const std::string& key) const {
    HashRecord record;
    GetHash(key, &record);
    return record;
}

void HashDb::GetHash(const std::string& key, HashRecord* record) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return ParseRecord(it->second, record);
    record->hash.clear();
    record->flags = -1;
}

HashRecord HashDb::GetHash(const mapi::SBinary& entryId) const {
    return GetHash(mapi::HexFromBin(entryId.lpb, entryId.cb));
}

const std::string* HashDb::Store(const std::string& key, const std::string* hash, long flags) {
    ++generation_;
    if (scans_ > 0) scanGeneration_ = generation_;
    if (hash == nullptr) {
        entries_.erase(key);
        return nullptr;
    }
    return &entries_.insert_or_assign(key, Record(*hash, flags)).first->second;
}

// One record in one write; the descriptor opens at the first change. A failed write is cut
// off again, or the journal is given up until a save empties it.
bool HashDb::Journal(const std::string& key, const std::string* value) {
    if (path_.empty() || !journalUsable_) return false;
    if (journal_.fd() < 0) {
        journal_.Reset(
            ::open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (journal_.fd() < 0) {
            TraceFailure("CHashDB::SetHash", 3, ErrnoResult());
            return false;
        }
    }
    std::string record;
    AppendString(record, key);
    if (value != nullptr)
        AppendString(record, *value);
    else
        record.append(4, '\0');  // a null string: the key is removed
    if (WriteAll(journal_.fd(), record)) {
        journalBytes_ += record.size();
        return true;
    }
    TraceFailure("CHashDB::SetHash", 4, ErrnoResult());
    if (::ftruncate(journal_.fd(), static_cast<off_t>(journalBytes_)) != 0) journalUsable_ = false;
    journal_.Close();
    return false;
}

HRESULT HashDb::SetHash(const std::string& key, const std::string* hash, long flags) {
    std::unique_lock lock(mutex_);
    if (!Journal(key, Store(key, hash, flags)))
        return Save(lock, SaveWhen::kStale);  // during a scan, its end saves
    // The change is kept whatever the compaction's fate (a failure is traced).
    if (SaveIsDue(SaveWhen::kDue)) Save(lock, SaveWhen::kDue);
    return com::S_OK;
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
    std::unique_lock lock(mutex_);
    if (scans_ > 0 && --scans_ == 0) Save(lock, SaveWhen::kDue);
}

void HashDb::setJournalLimit(size_t bytes) {
    std::lock_guard lock(mutex_);
    journalLimit_ = bytes;
}

std::vector<std::string> HashDb::Keys() const {
    std::vector<std::string> keys;
    keys.reserve(size());
    ForEachKey([&keys](const std::string& key) { keys.push_back(key); });
    return keys;
}

void HashDb::ForEachKey(const std::function<void(const std::string&)>& visit) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        visit(entry.first);
}

size_t HashDb::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string DataDirectoryFor(const std::string& databasePath) {
    size_t slash = databasePath.find_last_of("\\/");
    std::string folder = slash == std::string::npos ? "." : databasePath.substr(0, slash);
    return folder + "/krdata/";
}

std::string HashDirectoryFor(const std::string& databasePath) {
    size_t slash = databasePath.find_last_of("\\/");
    std::string file = slash == std::string::npos ? databasePath : databasePath.substr(slash + 1);
    size_t dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    return DataDirectoryFor(databasePath) + base + "/";
}

}  // namespace korrel
