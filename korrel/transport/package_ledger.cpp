/*
 * Keeps, per database, a ledger file of package paths and their recipients, one tab-separated line
 * each, guarded by an exclusive flock on a separate lock file. Note and Forget both go through
 * Change, which takes the lock, reads and parses the whole file, lets a callback edit the entries,
 * and rewrites the file only when the callback says something changed. Read takes the same lock,
 * so it never sees a ledger between read and replace.
 */
#include "package_ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "data_files.h"
#include "hash_db.h"
#include "module.h"
#include "win/paths.h"

namespace korrel {

namespace {

constexpr const char* kLedgerName = "packages";
constexpr const char* kLockName = "packages.lock";
// Far more than the package files one database ever has at once (one per recipients
// string): a ledger beyond it is not read further.
constexpr size_t kMostEntries = 4096;

// "KRL" + hex digits + ".krl" directly in the temporary folder: what NewPackagePath makes.
bool IsPackagePath(const std::string& path) {
    const std::string folder = win::GetTempPath();
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    const std::string name = path.substr(folder.size());
    // "KRL" plus ".krl" is 7 characters, so this demands at least one digit: with folder "/tmp/",
    // "/tmp/KRL1A.krl" gives digits "1A", while "/tmp/KRL.krl" fails.
    if (name.size() < 8 || name.compare(0, 3, "KRL") != 0 ||
        name.compare(name.size() - 4, 4, ".krl") != 0)
        return false;
    // Requiring only hex digits also rejects any name holding a folder separator.
    const std::string digits = name.substr(3, name.size() - 7);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::vector<PackageLedger::Entry> Parse(const std::string& text) {
    std::vector<PackageLedger::Entry> entries;
    size_t at = 0;
    // Entries past kMostEntries are dropped, so a rewrite by Change also truncates the ledger to
    // that many.
    while (at < text.size() && entries.size() < kMostEntries) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line cut short is no entry
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t tab = line.find('\t');
        // A line without a tab is skipped, not treated as an error.
        if (tab == std::string::npos) continue;
        PackageLedger::Entry entry{line.substr(0, tab), line.substr(tab + 1)};
        // Recipients are everything after the first tab, so a second tab marks the line as
        // malformed.
        if (IsPackagePath(entry.path) && entry.recipients.find('\t') == std::string::npos)
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::string Format(const std::vector<PackageLedger::Entry>& entries) {
    std::string text;
    for (const auto& entry : entries)
        text += entry.path + '\t' + entry.recipients + '\n';
    return text;
}

// Holds the ledger's lock file, exclusively, for its lifetime.
class LedgerLock {
  public:
    explicit LedgerLock(const std::string& directory) {
        std::error_code ignored;
        std::filesystem::create_directories(directory, ignored);
        fd_ = ::open((directory + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // An interrupted flock is retried; any other failure closes the descriptor and sets it to
        // -1, which ends the loop.
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
            }
        if (fd_ < 0) error_ = ErrnoResult();
    }
    ~LedgerLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    LedgerLock(const LedgerLock&) = delete;
    LedgerLock& operator=(const LedgerLock&) = delete;
    com::HRESULT error() const { return error_; }

  private:
    int fd_ = -1;
    com::HRESULT error_ = com::S_OK;
};

// Reads the ledger, lets `edit` change its entries and writes it back when they changed.
com::HRESULT Change(const std::string& directory,
                    const std::function<bool(std::vector<PackageLedger::Entry>&)>& edit) {
    LedgerLock lock(directory);
    if (com::FAILED(lock.error())) return lock.error();
    const std::string path = directory + kLedgerName;
    std::string text;
    ReadWholeFile(path, &text);  // none yet: no entries
    auto entries = Parse(text);
    // Returning false skips the write, so nothing unchanged is ever rewritten.
    if (!edit(entries)) return com::S_OK;
    com::HRESULT hr = ReplaceFile(path, Format(entries));
    // A failed folder sync is reported even though the file itself was already replaced.
    if (com::SUCCEEDED(hr) && !SyncFolderOf(path)) hr = ErrnoResult();
    return hr;
}

}  // namespace

PackageLedger::PackageLedger(const std::string& databasePath)
    : directory_(HashDirectoryFor(databasePath)) {}

com::HRESULT PackageLedger::Note(const std::string& path, const std::string& recipients) const {
    // A tab or newline in recipients would split or break a ledger line on the next Parse.
    if (!IsPackagePath(path) || recipients.find_first_of("\t\n") != std::string::npos)
        return com::E_INVALIDARG;
    // Any older entry for the same path is removed first, so a path appears at most once and
    // noting it again moves it to the end with the new recipients.
    return Change(directory_, [&](std::vector<Entry>& entries) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& entry) { return entry.path == path; }),
                      entries.end());
        entries.push_back({path, recipients});
        return true;
    });
}

com::HRESULT PackageLedger::Forget(const std::string& path) const {
    return Change(directory_, [&](std::vector<Entry>& entries) {
        const auto size = entries.size();
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& entry) { return entry.path == path; }),
                      entries.end());
        // Forgetting a path that is not in the ledger returns S_OK without rewriting the file.
        return entries.size() != size;
    });
}

com::HRESULT PackageLedger::Read(std::vector<Entry>* entries) const {
    LedgerLock lock(directory_);
    if (com::FAILED(lock.error())) return lock.error();
    std::string text;
    // A missing or unreadable ledger leaves the text empty, which gives no entries and still S_OK.
    ReadWholeFile(directory_ + kLedgerName, &text);
    *entries = Parse(text);
    return com::S_OK;
}

}  // namespace korrel
